// A retrieved mail through the rewriting with the EICAR engine: a rewritten mail is a
// mail again, its answer ends once, and the test file never survives it: in no part,
// and in no file in uuencode in a part, however its lines are decoded.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CAvChecker.h"
#include "CAvEngine.h"
#include "CMimeBody.h"
#include "CMimeRegistry.h"
#include "MailRewrite.h"
#include "UuFileReader.h"

namespace {
char g_folder[] = "/tmp/kvfuzz-mail-XXXXXX";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char* folder = mkdtemp(g_folder);
  if (!folder) abort();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
  });
  setenv("KV_ROOT", folder, 1);
  std::filesystem::create_directories(std::filesystem::path(folder) / "data" / "Av");
  CAvEngine::Instance().SetLibraryFolder(KV_BINARY_DIR "/lib");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  // The answer's body never holds its own end line.
  if (body.find("\r\n.\r\n") != std::string::npos || body == "." || body.rfind(".\r\n", 0) == 0) return 0;
  const std::string received = body;
  CAvMimeChecker checker;
  if (!ScanAndRewrite(checker, body)) {
    if (body != received) abort();
    return 0;
  }
  if ((body + "\r\n").find("\r\n.\r\n") != std::string::npos || body == "." || body.rfind(".\r\n", 0) == 0) abort();
  const std::string mail = DotUnstuff(body);
  CMimeMessage m;
  if (m.Load(mail.data(), mail.size()) < 1) abort();
  std::vector<CMimeBody*> leaves;
  m.GetLeaves(leaves);
  auto infected = [](std::string_view object) { return CAvEngine::Instance().Scan(object, {}).infected; };
  for (CMimeBody* b : leaves) {
    if (infected(b->GetContent())) abort();
    const bool uu = MimeTransferKindOf(b->GetTransferEncoding()) == MimeTransferKind::kUuencode;
    UuFileReader reader(uu ? b->GetEncodedContent() : b->GetContent());
    UuFile file;
    while (reader.Next(file)) {
      if (infected(file.data) || infected(file.lenient)) abort();
    }
  }
  return 0;
}
