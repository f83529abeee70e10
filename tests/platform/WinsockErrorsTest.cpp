/*
 * Checks that WinsockErrorFromErrno maps errno values to Winsock error numbers, with a fallback
 * for unlisted values, and that WinsockErrorName labels every entry of the shared
 * WinsockErrors.def table.
 */
#include "platform/WinsockErrors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kv {
namespace {

TEST(WinsockErrors, MapsErrnoToWinsockCodes) {
  struct Case {
    int err;
    int code;
  };
  // Several errno values share one code: EAGAIN and EINPROGRESS both give 10035, and ECONNRESET
  // and EPIPE both give 10054; 0 maps to 0.
  const Case cases[] = {
      {0, 0},
      {EAGAIN, 10035},       {EINPROGRESS, 10035},   {ECONNRESET, 10054},
      {EPIPE, 10054},        {ECONNREFUSED, 10061},  {ETIMEDOUT, 10060},
      {EMFILE, 10024},       {ENFILE, 10024},        {ECONNABORTED, 10053},
      {EADDRINUSE, 10048},   {ENOTCONN, 10057},      {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051},  {ENOBUFS, 10055},       {EINVAL, 10022},
      {EALREADY, 10037},     {EISCONN, 10056},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(WinsockErrorFromErrno(c.err), c.code);
  }
  // An errno outside the table falls back to WSASYSCALLFAILURE.
  EXPECT_EQ(WinsockErrorFromErrno(EDOM), WSASYSCALLFAILURE);
}

TEST(WinsockErrors, NamesEveryCodeOfTheTable) {
  EXPECT_STREQ(WinsockErrorName(10054), "WSAECONNRESET");
  EXPECT_STREQ(WinsockErrorName(10035), "WSAEWOULDBLOCK");
  EXPECT_STREQ(WinsockErrorName(12345), "unknown");
// Each WINSOCK_ERROR(label, value) row of the .def file expands into a check that value names back
// to its stringised label, so every row is tested.
#define WINSOCK_ERROR(label, value) EXPECT_STREQ(WinsockErrorName(value), #label);
#include "platform/WinsockErrors.def"
#undef WINSOCK_ERROR
}

}  // namespace
}  // namespace kv
