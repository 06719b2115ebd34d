/*
 * Writes the statistics file one profile value at a time. The registry reader and the port check
 * record their own failures under "Errors" as they go, socket errno values first mapped to Winsock
 * codes; WriteProductRegistryInfo then adds "Main" and "Ports". The file is emptied before
 * anything is read, so nothing from an earlier report remains.
 */
#include "collection/product_reports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "collection/support_engine.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/format.h"
#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform/win32.h"
#include "product/product_keys.h"
#include "product/setup_info.h"

namespace vrl::support_fwk {
namespace {

// How long a port may take to accept: loopback answers at once unless the
// listener's backlog is full, and then the report must not hang.
constexpr int kConnectTimeoutMs = 3000;

void writeValue(const std::wstring& path, const wchar_t* section, const std::wstring& key,
                const std::wstring& value) {
  win::write_private_profile_string(section, key.c_str(), value.c_str(), path);
}

void writeError(const std::wstring& path, const std::wstring& key, std::uint32_t code) {
  writeValue(path, L"Errors", key, vrl::wformat(L"{}", code));
}

// The key joins step and port, e.g. "connect-7754", so the failures of different ports stay apart.
void writeSocketError(const std::wstring& path, const wchar_t* step, std::uint16_t port, int err) {
  writeError(path, vrl::wformat(L"{}-{}", step, port),
             static_cast<std::uint32_t>(win::wsa_error_from_errno(err)));
}

// Connects `fd` to `address` within the timeout; 0 or an errno value.
int connectWithin(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  // A non-blocking socket answers EINPROGRESS while the handshake is still under way; any other
  // errno is a failure right now.
  if (errno != EINPROGRESS) return errno;
  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  // A signal interrupting poll retries it, and each retry waits the full timeout again.
  do {
    ready = ::poll(&waiting, 1, kConnectTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  // Writability alone does not mean success: SO_ERROR holds the connection's outcome, 0 when it
  // was accepted.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

struct RegistryVersion {
  std::wstring version;
  std::uint32_t setupVersion = 0;
};

// Reads the product key in the 32-bit view; every failing step writes its own "Errors" entry and
// leaves its field empty or 0.
RegistryVersion readRegistryVersion(const std::wstring& path) {
  RegistryVersion result;
  win::HKEY key{};
  const win::LSTATUS opened =
      win::reg_open_key(win::HKEY_LOCAL_MACHINE, get_current_product_registry_key(), 0,
                        win::KEY_READ | win::KEY_WOW64_32KEY, &key);
  if (opened != 0) {
    writeError(path, L"RegistryBase", static_cast<std::uint32_t>(opened));
    return result;
  }
  // "Version": text of at most 260 characters, as the product writes it.
  std::string bytes(522, '\0');
  win::DWORD type = 0;
  win::DWORD size = static_cast<win::DWORD>(bytes.size());
  win::LSTATUS status = win::reg_query_value(key, L"Version", &type, bytes.data(), &size);
  if (status == 0 && type != win::REG_SZ && type != win::REG_EXPAND_SZ)
    status = win::ERROR_DATATYPE_MISMATCH;
  if (status != 0) {
    writeError(path, L"Version", static_cast<std::uint32_t>(status));
  } else {
    // size now counts the bytes actually stored, so the unused rest of the buffer is not
    // converted.
    bytes.resize(size);
    result.version = unicode::utf16le_to_wide(bytes);
    // A stored terminating zero, and anything after an embedded one, is dropped.
    const std::size_t end = result.version.find(L'\0');
    if (end != std::wstring::npos) result.version.resize(end);
  }
  std::uint32_t number = 0;
  size = sizeof number;
  status = win::reg_query_value(key, L"SetupVersion", &type, &number, &size);
  // A value of another type, or a DWORD of the wrong length, is reported as a mismatch instead of
  // being used.
  if (status == 0 && (type != win::REG_DWORD || size != sizeof number))
    status = win::ERROR_DATATYPE_MISMATCH;
  if (status != 0)
    writeError(path, L"SetupVersion", static_cast<std::uint32_t>(status));
  else
    result.setupVersion = number;
  win::reg_close_key(key);
  return result;
}

}  // namespace

bool CheckLocalPorts(const std::wstring& path, std::uint16_t port) {
  // Non-blocking, so connectWithin can bound the wait instead of blocking inside connect.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    writeSocketError(path, L"socket", port, errno);
    return false;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binds to any address with port 0, so the system picks the local port.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    writeSocketError(path, L"bind", port, errno);
    ::close(fd);
    return false;
  }
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(port);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int error = connectWithin(fd, loopback);
  if (error != 0) {
    writeSocketError(path, L"connect", port, error);
    ::close(fd);
    return false;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return true;
}

std::uint32_t WriteProductRegistryInfo(const std::wstring& path) {
  files::set_file_content(path, nullptr, 0);
  const RegistryVersion registry = readRegistryVersion(path);

  SetupInfo setup;
  try {
    setup.Load();
  } catch (const exceptions::error& e) {
    // What was read before the failure still counts.
    log::log_exception(engine_log_source, e);
  }
  writeValue(path, L"Main", L"GUID", setup.install_guid);
  writeValue(path, L"Main", L"Edition",
             vrl::wformat(L"{}", static_cast<std::uint32_t>(setup.edition)));
  // "23.4.8012.123456" and 4294967295 give "23.4.8012.123456.4294967295", cut to
  // "23.4.8012.123456.42"; an unread version and number give ".0".
  writeValue(path, L"Main", L"Version",
             vrl::wformat(L"{}.{}", registry.version, registry.setupVersion).substr(0, 19));

  // Ports are checked in the array's order; each refusal also adds its own "connect-<port>" error.
  for (const std::uint16_t port : kProductServicePorts)
    writeValue(path, L"Ports", vrl::wformat(L"Port-{}", port),
               CheckLocalPorts(path, port) ? L"1" : L"0");
  // Failures show only in the file, so the answer is always 0.
  return 0;
}

}  // namespace vrl::support_fwk
