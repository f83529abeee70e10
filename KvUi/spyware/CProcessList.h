#pragma once
// The running processes with their program files, from /proc. The program's path
// keeps its case for every operation; lookups compare canonical forms.
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"

namespace kv {

class CProcessList {
 public:
  struct Item {
    ProcessId pid = 0;
    std::string path;       // as the system gives it
    std::string canonical;  // lower case, '\' form
  };

  // A snapshot of the processes whose program file can be read (others, such as
  // kernel threads and most processes of other users, are left out).
  void Build();
  // The first process whose program path occurs in the command (lower-cased; of a
  // quoted command only the quoted text); -1 when none does.
  int FindByCommand(std::string_view command) const;
  // Ends the process (exit code 1 as far as the system allows) and drops it from the
  // list. False when it could not be ended.
  bool Terminate(int index);

  size_t Size() const { return items_.size(); }
  const Item& operator[](size_t i) const { return items_[i]; }
  void Add(Item item) { items_.push_back(std::move(item)); }
  void RemoveAt(size_t i) {
    if (i < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  }

 private:
  std::vector<Item> items_;
};

}  // namespace kv
