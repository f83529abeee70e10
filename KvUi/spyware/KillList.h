#pragma once
// The programs that the layered provider ended in this session: one value per program
// below HKEY_LOCAL_MACHINE <product key>\Spyware\KillList, named by the program's full
// path, a REG_DWORD of the time (seconds since 1970, UTC).
#include <string>
#include <vector>

namespace kv {

class CSpywareDatabase;

struct KillListRow {
  std::string name;  // the database's name for the path
  std::string time;  // local time, "%x %X"; empty when the value is no DWORD
  std::string path;
};

// "<product key>\Spyware\KillList".
std::string KillListKeyPath();
std::vector<KillListRow> ReadKillList(const CSpywareDatabase& database);
// At the end of the session: the list starts empty in the next one.
void DeleteKillList();

}  // namespace kv
