#pragma once
// A POP3 server of its own for a test: Debian's dovecot with a configuration written
// into a private folder (its own base folder, log and state, one user "test" with a
// plain password, an mbox inbox), listening on a free loopback port. As root it runs
// its login and mail processes as the package's users; otherwise as the caller. With
// `tls` it offers STLS with a certificate made for it (openssl).
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PassThroughPeers.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace ptpeer {

class Dovecot {
 public:
  static constexpr const char* kProgram = "/usr/sbin/dovecot";
  static constexpr const char* kUser = "test";
  static constexpr const char* kPassword = "secret";

  static bool IsInstalled() { return ::access(kProgram, X_OK) == 0; }

  // mbox: the inbox's text ("From " lines separate the mails).
  explicit Dovecot(const std::string& mbox, bool tls = false) {
    namespace fs = std::filesystem;
    // The login and mail processes run as other users and must reach the folder, so it
    // lies in /tmp whatever TMPDIR says.
    char templ[] = "/tmp/kvpt-dovecot-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir_ = templ;
    const fs::path& d = dir_;
    ::chmod(d.c_str(), 0755);
    fs::create_directories(d / "mail" / kUser);
    std::ofstream(d / "mail" / kUser / "inbox", std::ios::binary) << mbox;
    std::ofstream(d / "passwd") << kUser << ":{PLAIN}" << kPassword << "\n";
    uid_t mail_uid = ::getuid();
    gid_t mail_gid = ::getgid();
    std::string internal_user, login_user, group_name;
    if (::getuid() == 0) {
      passwd* pw = ::getpwnam("dovecot");
      passwd* nul = ::getpwnam("dovenull");
      if (!pw || !nul) return;
      mail_uid = pw->pw_uid;
      mail_gid = pw->pw_gid;
      internal_user = "dovecot";
      login_user = "dovenull";
      struct group* g = ::getgrgid(pw->pw_gid);
      group_name = g ? g->gr_name : "dovecot";
    } else {
      passwd* me = ::getpwuid(::getuid());
      struct group* g = ::getgrgid(::getgid());
      if (!me || !g) return;
      internal_user = login_user = me->pw_name;
      group_name = g->gr_name;
    }
    std::string ssl = "ssl = no\n";
    if (tls) {
      const std::string cert = (d / "cert.pem").string(), key = (d / "key.pem").string();
      const std::string cmd = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                              key + " -out " + cert + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return;
      ssl = "ssl = yes\nssl_cert = <" + cert + "\nssl_key = <" + key + "\n";
    }
    for (const auto& e : fs::recursive_directory_iterator(d / "mail")) (void)::chown(e.path().c_str(), mail_uid, mail_gid);
    (void)::chown((d / "mail").c_str(), mail_uid, mail_gid);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = kvtest::FreeTcpPort();
      fs::path conf = d / "dovecot.conf";
      std::ofstream(conf) << "protocols = pop3\n"
                          << "listen = 127.0.0.1\n"
                          << "base_dir = " << (d / "run").string() << "\n"
                          << "state_dir = " << (d / "state").string() << "\n"
                          << "log_path = " << (d / "dovecot.log").string() << "\n"
                          << ssl
                          << "disable_plaintext_auth = no\n"
                          << "auth_mechanisms = plain\n"
                          << "first_valid_uid = 1\n"
                          << "default_internal_user = " << internal_user << "\n"
                          << "default_internal_group = " << group_name << "\n"
                          << "default_login_user = " << login_user << "\n"
                          << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u "
                          << (d / "passwd").string() << "\n}\n"
                          << "userdb {\n  driver = static\n  args = uid=" << mail_uid << " gid=" << mail_gid
                          << " home=" << (d / "mail").string() << "/%u\n}\n"
                          << "mail_location = mbox:~/mbox:INBOX=~/inbox\n"
                          << "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
                          << "    port = " << port << "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n"
                          << "service anvil {\n  chroot =\n}\n";
      kv::ProcessStart start;
      start.program = kProgram;
      start.args = {"-F", "-c", conf.string()};
      auto p = kv::Process::Start(start);
      if (!p) return;
      process_ = std::make_unique<kv::Process>(std::move(*p));
      // Ready when it greets.
      bool ready = kvtest::WaitUntil(
          [&] {
            if (!process_->IsRunning()) return true;
            int fd = Connect(port);
            if (fd < 0) return false;
            SetTimeouts(fd, 2000);
            char buf[64];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ::close(fd);
            return n > 3 && std::string(buf, 3) == "+OK";
          },
          std::chrono::seconds(15));
      if (ready && process_->IsRunning()) {
        port_ = port;
      } else {
        (void)process_->Terminate(0, std::chrono::milliseconds(2000));
        process_.reset();
      }
    }
  }
  ~Dovecot() {
    if (process_) (void)process_->Terminate(0, std::chrono::milliseconds(3000));
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  std::string Log() const { return ReadFile(dir_ / "dovecot.log"); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<kv::Process> process_;
  int port_ = 0;
};

}  // namespace ptpeer
