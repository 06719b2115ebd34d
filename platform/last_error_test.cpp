/*
 * Checks that the last error belongs to each thread alone and spot-checks the errno, Winsock and
 * resolver translations, along with hresult_from_win32 and failed.
 */
#include "platform/last_error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <thread>

namespace vrl::win {
namespace {

TEST(LastError, IsPerThread) {
  set_last_error(ERROR_ACCESS_DENIED);
  // other starts nonzero, so the check below sees what the new thread actually read rather than
  // the initial value.
  DWORD other = 1;
  std::thread([&] {
    other = get_last_error();
    set_last_error(ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoTranslation) {
  struct Case {
    int err;
    DWORD code;
  };
  const Case cases[] = {{0, ERROR_SUCCESS},
                        {ENOENT, ERROR_FILE_NOT_FOUND},
                        {ENOTDIR, ERROR_PATH_NOT_FOUND},
                        {EACCES, ERROR_ACCESS_DENIED},
                        {EEXIST, ERROR_ALREADY_EXISTS},
                        {ENOSPC, ERROR_DISK_FULL},
                        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
                        {9999, ERROR_GEN_FAILURE}};
  for (const auto& c : cases) EXPECT_EQ(error_from_errno(c.err), c.code) << c.err;

  // errno is set directly, right before the call, because nothing may run between the failure and
  // the read.
  errno = EEXIST;
  EXPECT_EQ(set_last_error_from_errno(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
}

TEST(LastError, WinsockTranslation) {
  EXPECT_EQ(wsa_error_from_errno(ECONNREFUSED), WSAECONNREFUSED);
  EXPECT_EQ(wsa_error_from_errno(ETIMEDOUT), WSAETIMEDOUT);
  EXPECT_EQ(wsa_error_from_eai(EAI_NONAME, 0), WSAHOST_NOT_FOUND);
  EXPECT_EQ(wsa_error_from_eai(EAI_AGAIN, 0), WSATRY_AGAIN);
  EXPECT_EQ(wsa_error_from_eai(EAI_SYSTEM, ENETUNREACH), WSAENETUNREACH);
}

TEST(Hresult, FromWin32) {
  EXPECT_EQ(hresult_from_win32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(hresult_from_win32(0), S_OK);
  EXPECT_TRUE(failed(E_FAIL));
}

}  // namespace
}  // namespace vrl::win
