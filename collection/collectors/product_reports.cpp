/*
 * Produces the installed product's reports. WriteProductRegistryInfo empties the statistics file,
 * then reads Version and SetupVersion from the product key, loads the setup info, and writes GUID,
 * edition and combined version under "Main". It then probes each service port through
 * CheckLocalPorts and appends the security-center products. Each value goes into the profile file
 * one key at a time through writeValue, and each failing step records its code under "Errors"
 * instead of stopping the report. RegisterProductReports hooks this writer in together with two
 * jobs: one adds the edition to the item tree, the other puts the MicroUpdates multi-string,
 * formatted by MicroupdatesText, into the current run's package.
 */
#include "collection/collectors/product_reports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <limits>
#include <string_view>

#include "collection/collectors/security_center.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/log_source.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/registry/registry.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "core/text/time_text.h"
#include "platform/environment_strings.h"
#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"
#include "platform/win32.h"
#include "product/brand_text.h"
#include "product/product_keys.h"
#include "product/setup_info.h"

namespace vrl::support_fwk {
namespace {

// How long a port may take to accept: loopback answers at once unless the
// listener's backlog is full, and then the report must not hang.
constexpr int kConnectTimeoutMs = 3000;

void writeValue(const std::wstring& path, const wchar_t* section, const std::wstring& key,
                const std::wstring& value) {
  // Each call writes a single key; the whole file is built up through repeated calls that all go
  // to the same path.
  win::write_private_profile_string(section, key.c_str(), value.c_str(), path);
}

void writeError(const std::wstring& path, const std::wstring& key, std::uint32_t code) {
  writeValue(path, L"Errors", key, vrl::wformat(L"{}", code));
}

void writeSocketError(const std::wstring& path, const wchar_t* step, std::uint16_t port, int err) {
  // The key joins step and port, e.g. "connect-7754", and the errno is converted to its Winsock
  // code before it is written.
  writeError(path, vrl::wformat(L"{}-{}", step, port),
             static_cast<std::uint32_t>(win::wsa_error_from_errno(err)));
}

// Connects `fd` to `address` within the timeout; 0 or an errno value.
int connectWithin(int fd, const sockaddr_in& address) {
  // On a non-blocking socket, connect usually returns EINPROGRESS; an immediate success or any
  // other error ends the attempt here.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  // Waiting for the socket to become writable means the handshake has finished, either way; EINTR
  // restarts the poll, and each restart waits the full timeout again.
  do {
    ready = ::poll(&waiting, 1, kConnectTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return errno;
  // Nothing answered within kConnectTimeoutMs, so the attempt is reported as ETIMEDOUT.
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  // Once the socket is writable, SO_ERROR holds the connect outcome, e.g. ECONNREFUSED for a port
  // nobody listens on, or 0 on success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

struct RegistryVersion {
  std::wstring version;
  std::uint32_t setupVersion = 0;
};

RegistryVersion readRegistryVersion(const std::wstring& path) {
  RegistryVersion result;
  win::HKEY key{};
  const win::LSTATUS opened =
      win::reg_open_key(win::HKEY_LOCAL_MACHINE, get_current_product_registry_key(), 0,
                        win::KEY_READ | win::KEY_WOW64_32KEY, &key);
  // Without the key, both fields keep their defaults (empty version, setup version 0), so the
  // caller writes ".0" as the version.
  if (opened != 0) {
    writeError(path, L"RegistryBase", static_cast<std::uint32_t>(opened));
    return result;
  }
  // "Version": text of at most 260 characters, as the product writes it.
  std::string bytes(522, '\0');
  win::DWORD type = 0;
  // size goes in as the buffer capacity and comes back as the number of bytes actually stored.
  win::DWORD size = static_cast<win::DWORD>(bytes.size());
  win::LSTATUS status = win::reg_query_value(key, L"Version", &type, bytes.data(), &size);
  // Only string types are accepted; any other type is turned into ERROR_DATATYPE_MISMATCH and
  // written as an error like a missing value.
  if (status == 0 && type != win::REG_SZ && type != win::REG_EXPAND_SZ)
    status = win::ERROR_DATATYPE_MISMATCH;
  if (status != 0) {
    writeError(path, L"Version", static_cast<std::uint32_t>(status));
  } else {
    bytes.resize(size);
    result.version = unicode::utf16le_to_wide(bytes);
    // A stored REG_SZ includes its terminating NUL, so the text is cut at the first NUL after
    // decoding.
    const std::size_t end = result.version.find(L'\0');
    if (end != std::wstring::npos) result.version.resize(end);
  }
  std::uint32_t number = 0;
  size = sizeof number;
  status = win::reg_query_value(key, L"SetupVersion", &type, &number, &size);
  // SetupVersion must be a REG_DWORD of exactly four bytes; a string value such as "3" gives the
  // mismatch code.
  if (status == 0 && (type != win::REG_DWORD || size != sizeof number))
    status = win::ERROR_DATATYPE_MISMATCH;
  if (status != 0)
    writeError(path, L"SetupVersion", static_cast<std::uint32_t>(status));
  else
    result.setupVersion = number;
  // The key is closed on every path that opened it, whether or not the value reads succeeded.
  win::reg_close_key(key);
  return result;
}

}  // namespace

bool CheckLocalPorts(const std::wstring& path, std::uint16_t port) {
  const platform::unique_fd socket(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = socket.get();
  if (fd < 0) {
    writeSocketError(path, L"socket", port, errno);
    return false;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 in the unset sin_port lets the kernel choose the local port.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    writeSocketError(path, L"bind", port, errno);
    return false;
  }
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(port);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int error = connectWithin(fd, loopback);
  if (error != 0) {
    writeSocketError(path, L"connect", port, error);
    return false;
  }
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

std::uint32_t WriteProductRegistryInfo(const std::wstring& path) {
  // Emptying the file first keeps values from an earlier report from mixing with this one.
  files::set_file_content(path, nullptr, 0);
  const RegistryVersion registry = readRegistryVersion(path);

  SetupInfo setup;
  try {
    // A failed load leaves whatever fields it filled before the error, and the defaults in the
    // rest, which are still written.
    setup.Load();
  } catch (const exceptions::error& e) {
    // What was read before the failure still counts.
    log::log_exception(engine_log_source, e);
  }
  writeValue(path, L"Main", L"GUID", setup.install_guid);
  // Edition is written as unsigned, so an unknown edition of -1 appears as 4294967295.
  writeValue(path, L"Main", L"Edition",
             vrl::wformat(L"{}", static_cast<std::uint32_t>(setup.edition)));
  writeValue(path, L"Main", L"Version",
             vrl::wformat(L"{}.{}", registry.version, registry.setupVersion).substr(0, 19));

  // Each port is written as "1" or "0"; a port that fails also leaves its step's code under
  // "Errors".
  for (const std::uint16_t port : kProductServicePorts)
    writeValue(path, L"Ports", vrl::wformat(L"Port-{}", port),
               CheckLocalPorts(path, port) ? L"1" : L"0");
  WriteSecurityCenterProducts(path, platform::get_security_center());
  return 0;
}

void ReadFileVersionStrings(const std::wstring& path, std::wstring& productVersion,
                            std::wstring& company) {
  std::vector<files::file_version_info> translations;
  try {
    translations = files::get_file_version_info(path);
  } catch (const exceptions::error&) {
    return;  // Linux programs carry no version resource
  }
  for (const files::file_version_info& translation : translations) {
    if (productVersion.empty()) productVersion = translation.product_version;
    if (company.empty()) company = translation.company_name;
    // The first non-empty value of each field wins; the loop stops as soon as both fields are
    // filled.
    if (!productVersion.empty() && !company.empty()) return;
  }
}

void WriteSecurityCenterProducts(const std::wstring& path,
                                 const platform::security_center& source) {
  struct Kind {
    const wchar_t* className;
    const wchar_t* prefix;
    unsigned count;
  };
  // The counts live in this array and keep growing across both namespaces, so a product reported
  // by both gets two numbered sections.
  Kind kinds[] = {{L"AntiVirusProduct", L"AV", 0},
                  {L"AntiSpywareProduct", L"AS", 0},
                  {L"FirewallProduct", L"FW", 0}};
  for (const wchar_t* nameSpace :
       {L"\\\\.\\root\\SecurityCenter", L"\\\\.\\root\\SecurityCenter2"}) {
    for (Kind& kind : kinds) {
      std::vector<platform::wmi_object> objects;
      try {
        objects = source.instances(nameSpace, kind.className);
      } catch (const exceptions::error&) {
        // A namespace or class the source cannot answer has no products.
        continue;
      }
      for (const platform::wmi_object& object : objects) {
        auto text = [&object](const wchar_t* name) {
          const platform::wmi_value* value = object.get(name);
          return value != nullptr && value->type == platform::wmi_value::kind::string
                     ? value->text
                     : std::wstring();
        };
        const std::wstring name = text(L"displayName");
        // Skipped products take no number, so sections stay consecutive ("AV-1", "AV-2", ...)
        // without gaps.
        if (name.empty() || nocase::istarts_with(name, L"Vorel") ||
            nocase::istarts_with(name, L"Windows Defender"))
          continue;
        std::wstring version = text(L"versionNumber");
        std::wstring company = text(L"companyName");
        // The executable is read only to fill an empty version or company; any environment
        // variables in its path are expanded first.
        if (version.empty() || company.empty()) {
          const std::wstring executable = text(L"pathToSignedProductExe");
          if (!executable.empty())
            ReadFileVersionStrings(win::expand_environment_strings(executable), version, company);
        }
        // The count is raised before formatting, so numbering starts at 1.
        const std::wstring section = vrl::wformat(L"{}-{}", kind.prefix, ++kind.count);
        writeValue(path, section.c_str(), L"Product", name);
        writeValue(path, section.c_str(), L"Version", version);
        writeValue(path, section.c_str(), L"Company", company);
      }
    }
  }
  // A kind with no products is still written, with count 0.
  for (const Kind& kind : kinds)
    writeValue(path, L"Main", kind.prefix, vrl::wformat(L"{}", kind.count));
}

std::uint32_t CollectProductInfo(cNode* parent) {
  SetupInfo setup;
  try {
    setup.Load();
  } catch (const exceptions::error& e) {
    log::log_exception(engine_log_source, e);
  }
  auto folder = std::make_unique<cFolder>();
  folder->SetShortDesc(L"Vorel info");
  auto edition = std::make_unique<cLeaf>();
  edition->SetShortDesc(L"Edition");
  // The edition -1 stands for no known edition and is shown as "Invalid" instead of being looked
  // up by name.
  edition->SetText(setup.edition == -1
                       ? std::wstring(L"Invalid")
                       : GetEditionDisplayName(static_cast<std::uint32_t>(setup.edition)));
  folder->AddChild(std::move(edition));
  parent->AddChild(std::move(folder));
  // The status is set to 0 even when the setup load failed.
  parent->SetStatus(0);
  return 0;
}

std::string MicroupdatesText(const std::vector<std::wstring>& entries) {
  // The largest Unix time whose FILETIME still fits in 63 bits.
  constexpr std::uint64_t kLastSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 10'000'000 -
      static_cast<std::uint64_t>(win::FILETIME_UNIX_EPOCH / 10'000'000);
  std::string text;
  for (const std::wstring& entry : entries) {
    // Outside data: what does not convert becomes U+FFFD.
    text += unicode::wide_to_utf8(entry);
    // Only the text after the first '=' is parsed, so "two=1=2" yields the digits "1=2", which are
    // not a number.
    const std::size_t equals = entry.find(L'=');
    if (equals != std::wstring::npos) {
      const std::wstring digits = entry.substr(equals + 1);
      std::uint64_t seconds = 0;
      bool number = !digits.empty();
      for (const wchar_t c : digits) {
        // Rejects any non-digit, so signs, letters and an empty part give no time, and rejects any
        // digit that would push the value past kLastSeconds before the multiplication happens.
        if (c < L'0' || c > L'9' || seconds > (kLastSeconds - (c - L'0')) / 10) {
          number = false;
          break;
        }
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - L'0');
      }
      if (number) {
        // Shifts Unix seconds to seconds since 1601 and then scales to 100-ns units; the bound
        // above keeps this from overflowing.
        const std::uint64_t fileTime =
            (seconds + static_cast<std::uint64_t>(win::FILETIME_UNIX_EPOCH / 10'000'000)) *
            10'000'000;
        text += " : " + unicode::wide_to_utf8(FileTimeToLocalText(fileTime));
      }
    }
    // Every entry, with or without a time, ends with CR LF, so an empty list gives empty text.
    text += "\r\n";
  }
  return text;
}

void GetVorelMicroupdates() {
  std::vector<std::wstring> entries;
  try {
    const registry::key product(open_current_product_registry_key());
    // A value of another type throws like a missing one, so both end in the catch below.
    entries = product.get_multi_string(L"MicroUpdates");
  } catch (const registry::exceptions::registry_error&) {
    return;  // no key, no value or another type: nothing to list
  }
  try {
    // The formatted text is added to the current run's package as "av-microupdates.txt"; a failure
    // there is logged, not passed on.
    AddOwnFile(CurrentRun(), L"av-microupdates.txt", L"", MicroupdatesText(entries));
  } catch (const exceptions::error& e) {
    log::write_formatted(log::level::error, engine_log_source, "GetVorelMicroupdates failed");
    log::log_exception(engine_log_source, e);
  }
}

void RegisterProductReports(DispatchTables& tables) {
  // "vorelInfo" receives the item's folder as its parent, while "vorelMicroupdates" gets no folder
  // and writes only into the package.
  tables.AddJob(L"vorelInfo", JobFolder::Item,
                [](const RunContext&, cNode* folder) { CollectProductInfo(folder); });
  tables.AddJob(L"vorelMicroupdates", JobFolder::None,
                [](const RunContext&, cNode*) { GetVorelMicroupdates(); });
  tables.SetStatisticsWriter(&WriteProductRegistryInfo);
}

}  // namespace vrl::support_fwk
