#pragma once
// The firewall's rule: a program that the spyware database lists is refused at
// connect, send, send-to and listen (10054), or, with the kill option "FwKill" on, is
// entered in the kill list and ended. Programs whose end would break the session or
// the machine, and the product's own, are refused but never ended.
#include <memory>
#include <string>
#include <string_view>

#include "CReqRule.h"
#include "CSpywareDb.h"

namespace kvlsp {

class CFwlRule : public CReqRule {
 public:
  // putToSleep only changes the word of the trace records.
  explicit CFwlRule(bool putToSleep, std::unique_ptr<CSpywareDb> db = nullptr);

  bool MatchesProcess(std::string_view name) const override;

  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;
  int Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
           WSATHREADID* lpThreadId, int* lpErrno) override;
  int SendTo(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
             const sockaddr* lpTo, int iTolen, WSAOVERLAPPED* lpOverlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
             int* lpErrno) override;
  int Listen(SOCKET s, int backlog, int* lpErrno) override;

  const char* OutcomeWord() const { return putToSleep_ ? "Put to sleep" : "Rejected"; }
  CSpywareDb& Database() { return *db_; }

  // "FwKill" of HKEY_LOCAL_MACHINE "...\Spyware": a non-zero REG_DWORD. Anything else,
  // or a registry error, is off.
  static bool KillOptionOn();
  // Programs that are refused but never ended (by full path).
  static bool IsNeverKilled(const std::string& path);
  // Writes the "KillList" row of the program (its full path, the time in seconds since
  // 1970 from the product's clock); false when it could not be written.
  static bool WriteKillListRow(const std::string& path);

  void LockForFork() override {
    CReqRule::LockForFork();
    db_->LockForFork();
  }
  void UnlockAfterFork() override {
    db_->UnlockAfterFork();
    CReqRule::UnlockAfterFork();
  }

 private:
  // The end of every refusal: ends the program when the kill option is on and it may
  // be ended; otherwise 10054.
  int Refuse(int* lpErrno);

  bool putToSleep_;
  std::unique_ptr<CSpywareDb> db_;
};

}  // namespace kvlsp
