/*
 * Fills the exceptions' code and text from system error numbers and from the dynamic loader's
 * pending error.
 */
#include "Exceptions.h"

#include <dlfcn.h>

#include <cerrno>

#include "SystemInfo.h"

void CWinErrExptn::SetCode(int32_t c) {
  code = c;
  message = ErrorText(c);
}

CLastWinErrExptn::CLastWinErrExptn() {
  // errno is saved before any other call runs. dlerror also clears the loader's pending error, so
  // its text is taken once here.
  int err = errno;
  const char* loader = dlerror();
  CWinErrExptn::SetCode(err);
  if (loader != nullptr) message = loader;
}
