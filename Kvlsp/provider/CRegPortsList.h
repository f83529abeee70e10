#pragma once
// The mail ports that the settings program keeps as values of HKEY_LOCAL_MACHINE
// "...\Adv", each named by its port in decimal: bit 0 of the data puts the port's mail
// through the proxy, bit 1 forces it while another product's scanner runs. While the
// subkey "BL" exists, every value names a port of the black list instead.
// The list is read again at every lookup, so a change counts at the next connection.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kvlsp {

class CRegPortsList {
 public:
  struct Entry {
    uint16_t port = 0;
    bool force = false;
  };

  // The product key's "\Adv".
  CRegPortsList();
  explicit CRegPortsList(std::string keyPath);

  // Reads the key; false when it does not open (the list is then empty). Value names
  // that are not a port 1..65535 are skipped.
  bool Reload();
  // Reloads, then looks the port up; its force bit through `force`.
  bool Find(uint16_t port, bool* force = nullptr);
  // An entry with exactly this port and force bit, without a reload.
  bool Contains(uint16_t port, bool force) const;
  bool IsBlackListOn() const;
  std::vector<Entry> Entries() const;

 private:
  std::string keyPath_;
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  bool blackListOn_ = false;
};

}  // namespace kvlsp
