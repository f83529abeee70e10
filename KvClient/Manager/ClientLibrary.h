#pragma once
// The proxy's calls into the client support library, behind one interface. The
// built-in implementation does the least the engine needs: start and stop succeed,
// the notifications are posted to the user interface (UiMessagePost), the question
// text of AskDisable1 goes to the product key's value "Msg".
#include <cstdint>

class ClientLibrary {
 public:
  virtual ~ClientLibrary() = default;
  // 0 on success.
  virtual int InitKVRCLNT() = 0;
  virtual void ShutdownKVRCLNT() = 0;
  // Posts -900 (active) or -901; only the low byte of the flag counts.
  virtual bool ShowState(int active) = 0;
  // Stops this library, then posts -300 with this process's id.
  virtual bool RestartProxy() = 0;
  // Stores the text as "Msg" and posts -600.
  virtual void AskDisable1(const char* text) = 0;

  // The process's library (the built-in one unless a test installed another).
  static ClientLibrary& Get();
};

class BuiltinClientLibrary : public ClientLibrary {
 public:
  int InitKVRCLNT() override;
  void ShutdownKVRCLNT() override;
  bool ShowState(int active) override;
  bool RestartProxy() override;
  void AskDisable1(const char* text) override;

 private:
  bool started_ = false;
};
