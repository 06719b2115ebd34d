/*
 * Keeps each thread's Windows-style last error in a thread-local slot and translates errno values
 * and getaddrinfo results into Win32 and Winsock codes. error_from_errno is a plain switch, except
 * that EMFILE, ENFILE and ENOMEM also report a shortage through platform::note_shortage_of_errno
 * before returning. set_last_error_from_errno reads errno once, translates it and stores the
 * result. wsa_error_from_eai hands EAI_SYSTEM on to wsa_error_from_errno, so the caller must pass
 * errno as it was right after the resolver failed. Codes without a case fall to ERROR_GEN_FAILURE,
 * WSAEINVAL or WSANO_RECOVERY.
 */
#include "platform/last_error.h"

#include <netdb.h>

#include <cerrno>

#include "platform/shortages.h"

namespace vrl::win {
namespace {
// Each thread starts at ERROR_SUCCESS and sees only its own writes, so a value set on one thread
// never shows on another.
thread_local DWORD t_last_error = ERROR_SUCCESS;
}  // namespace

DWORD get_last_error() noexcept { return t_last_error; }
void set_last_error(DWORD code) noexcept { t_last_error = code; }

DWORD error_from_errno(int err) noexcept {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      // These three errno values are the only ones that report a shortage, and they do so on every
      // translation, even when the caller never sets the last error.
      platform::note_shortage_of_errno(err);
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      platform::note_shortage_of_errno(err);
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EISDIR:
      return ERROR_DIRECTORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_BUSY;
    // EAGAIN becomes ERROR_NOT_READY here but WSAEWOULDBLOCK in the Winsock table, so the same
    // errno reads differently depending on which translation a caller uses.
    case EAGAIN:
      return ERROR_NOT_READY;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    // EINTR shares ERROR_OPERATION_ABORTED with ECANCELED, so the code alone cannot tell an
    // interrupted call from a cancelled one.
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    case EIO:
      return ERROR_GEN_FAILURE;
    case ENXIO:
    case ENODEV:
      return ERROR_DEV_NOT_EXIST;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ESPIPE:
      return ERROR_NEGATIVE_SEEK;
    case ECHILD:
      return ERROR_WAIT_NO_CHILDREN;
    // ESRCH shares ERROR_INVALID_PARAMETER with EINVAL.
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case EOVERFLOW:
      return ERROR_ARITHMETIC_OVERFLOW;
    case EFAULT:
      return ERROR_NOACCESS;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ENETUNREACH:
      return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
      return ERROR_HOST_UNREACHABLE;
    case ENOTCONN:
      return ERROR_NOT_CONNECTED;
    case EILSEQ:
      return ERROR_NO_UNICODE_TRANSLATION;
    case ENODATA:
      return ERROR_NOT_FOUND;
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD set_last_error_from_errno() noexcept {
  // errno is read before anything else runs; the code is both stored and returned, so a caller can
  // throw or return it without reading errno again.
  const DWORD code = error_from_errno(errno);
  set_last_error(code);
  return code;
}

int wsa_error_from_errno(int err) noexcept {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    // EPIPE joins ECONNRESET here, while error_from_errno turns the same errno into
    // ERROR_BROKEN_PIPE.
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ECANCELED:
      return WSAECANCELLED;
    default:
      // An errno without a case gives WSAEINVAL here, where the Win32 table gives
      // ERROR_GEN_FAILURE.
      return WSAEINVAL;
  }
}

int wsa_error_from_eai(int eai, int err) noexcept {
  switch (eai) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
#ifdef EAI_NODATA
    // EAI_NODATA, EAI_ADDRFAMILY and EAI_CANCELED are guarded because not every C library defines
    // them; where one is absent, its value has no case and falls to WSANO_RECOVERY.
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
#ifdef EAI_CANCELED
    case EAI_CANCELED:
      return WSAECANCELLED;
#endif
    // EAI_SYSTEM puts the real cause in errno: for example, (EAI_SYSTEM, ENETUNREACH) yields
    // WSAENETUNREACH.
    case EAI_SYSTEM:
      return wsa_error_from_errno(err);
    default:
      return WSANO_RECOVERY;
  }
}

}  // namespace vrl::win
