/*
 * Tests the two stored password forms. MakePasswordHash gives a freshly salted scrypt string with
 * fixed cost parameters, and PasswordMatches also accepts the older upper-case MD5 hex digest.
 * Malformed, edited or out-of-range strings never match. The sealed file stores either form with
 * mode 0600 in the machine state folder, refuses text that is neither form, reads damaged text as
 * nothing, and disappears for an empty password.
 */
#include "common/ParentalPassword.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/Md5Hex.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

TEST(ParentalPassword, NewFormIsSaltedAndChecksTheOldFormToo) {
  const std::string a = MakePasswordHash("sunshine1");
  const std::string b = MakePasswordHash("sunshine1");
  ASSERT_TRUE(IsPasswordHash(a)) << a;
  EXPECT_EQ(a.rfind("$scrypt$ln=15,r=8,p=1$", 0), 0u) << a;
  EXPECT_NE(a, b);  // a fresh salt each time
  // The salted form does not contain the old-form digest of the same password.
  EXPECT_EQ(a.find(Md5Hex("sunshine1")), std::string::npos);
  struct Case {
    const char* name;
    std::string password;
    std::string stored;
    bool matches;
  } const cases[] = {
      {"new form", "sunshine1", a, true},
      {"new form, other salt", "sunshine1", b, true},
      {"new form, wrong password", "sunshine2", a, false},
      {"new form, empty password", "", a, false},
      {"old form", "secret", Md5Hex("secret"), true},
      {"old form, wrong password", "Secret", Md5Hex("secret"), false},
      {"old form in lower case", "secret", "5eb65d433a752f20d1da4eb86c784c8a", false},
      {"nothing stored", "", "", false},
      {"the mark of an unread file", "sunshine1", std::string(kSealedPasswordMark), false},
      {"key changed", "sunshine1", a.substr(0, a.size() - 1) + (a.back() == '0' ? "1" : "0"), false},
      {"cut short", "sunshine1", a.substr(0, a.size() - 2), false},
      {"trailing text", "sunshine1", a + "x", false},
      {"upper-case hex", "sunshine1", "$scrypt$ln=15,r=8,p=1$" + std::string(32, 'A') + "$" + std::string(64, 'A'), false},
      {"cost beyond the limit", "x", "$scrypt$ln=20,r=16,p=4$" + std::string(32, 'a') + "$" + std::string(64, 'a'), false},
      {"cost of zero", "x", "$scrypt$ln=0,r=8,p=1$" + std::string(32, 'a') + "$" + std::string(64, 'a'), false},
  };
  // Flipping the last character between 0 and 1 always gives a different key; ln=20 with r=16 and
  // p=4 is above the accepted cost, and ln=0 is refused too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PasswordMatches(c.password, c.stored), c.matches);
  }
}

TEST(ParentalPassword, SealedFileHoldsEitherFormForItsWriterOnly) {
  kvtest::KvRootScope root;
  const std::string hash = MakePasswordHash("sunshine1");
  // Before any write there is no sealed file, and reading gives nullopt.
  EXPECT_EQ(ReadSealedPassword(ProductId()), std::nullopt);
  ASSERT_FALSE(WriteSealedPassword(ProductId(), hash));
  EXPECT_EQ(ReadSealedPassword(ProductId()), hash);
  struct stat st {};
  ASSERT_EQ(::stat(SealedPasswordFile(ProductId()).c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SealedPasswordFile(ProductId()).parent_path(), MachineStateFolder());
  // An older form, and a file loosened by someone: written private again.
  ::chmod(SealedPasswordFile(ProductId()).c_str(), 0644);
  // Rewriting after the chmod to 0644 sets the mode back to 0600, and an old-form digest is stored
  // as given.
  ASSERT_FALSE(WriteSealedPassword(ProductId(), Md5Hex("secret")));
  EXPECT_EQ(ReadSealedPassword(ProductId()), Md5Hex("secret"));
  ASSERT_EQ(::stat(SealedPasswordFile(ProductId()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What is no digest is neither written nor read.
  EXPECT_EQ(WriteSealedPassword(ProductId(), "plain text"), std::errc::invalid_argument);
  // A product id that would climb out of its folder is refused.
  EXPECT_EQ(WriteSealedPassword("../escape", hash), std::errc::invalid_argument);
  { std::ofstream(SealedPasswordFile(ProductId())) << "damaged\n"; }
  // A file whose text is no digest reads as nullopt.
  EXPECT_EQ(ReadSealedPassword(ProductId()), std::nullopt);
  // No password: no file.
  ASSERT_FALSE(WriteSealedPassword(ProductId(), ""));
  EXPECT_FALSE(std::filesystem::exists(SealedPasswordFile(ProductId())));
}

}  // namespace
}  // namespace kv
