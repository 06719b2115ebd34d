/*
 * Sends a support case to the support-case service: it writes a case description, encodes it with
 * the case fields as protobuf and POSTs it to /V1/MD. Each reply entry with status 2 is a
 * go-ahead, and the package file is then POSTed once per such entry to /V1/PD/ followed by the
 * entry's id in hex. Transport faults are turned into upload_error causes, and a rejected metadata
 * post is split into a service failure or a refused description. The transfer limits are shared
 * state under a mutex, read by each post and replaced by the test hook.
 */
#include "submission/submission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "platform/http_status.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace vrl {
namespace {

// The file reader loops in pieces of this size until libcurl's buffer is full; the memory source
// returns at most one piece per call.
constexpr std::size_t piece_size = 16384;
// Both replies are a few bytes: the metadata reply names upload ids, the
// package reply is read and dropped. Nothing past this is taken.
constexpr std::uint64_t reply_limit = 1 << 20;

// Guards limits(): https_post copies them under it, and the test hook replaces them under it.
std::mutex limits_lock;
net::internal::transfer_limits& limits() {
  static net::internal::transfer_limits value{
      std::chrono::milliseconds(60000), std::chrono::seconds(30), std::chrono::milliseconds(0)};
  return value;
}

// The metadata's reply is no go-ahead: nothing was sent.
[[noreturn]] void not_accepted(const std::string& why) {
  // send_case catches this code and re-throws it as an upload_error with a refusal or
  // service-failure cause.
  throw exceptions::error(static_cast<int>(win::ERROR_WINHTTP_INVALID_SERVER_RESPONSE),
                          "the support-case service refused the case's description; nothing was "
                          "sent ({})",
                          why);
}

class file_reader {
 public:
  // Reads through a descriptor of its own on the open file `fd`.
  file_reader(int fd, const std::string& path)
      : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    struct stat st {};
    // Only a regular file is taken, so st_size is the body's length; a failing fstat or another
    // file type drops the descriptor.
    if (fd_ && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd_.reset();
    if (!fd_) {
      throw exceptions::error(static_cast<int>(win::ERROR_OPEN_FAILED),
                              "error: cannot open input file: {}", path);
    }
    // The size is fixed here; if the file later shrinks, a read returns -1 rather than sending
    // fewer bytes than announced.
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  file_reader(const file_reader&) = delete;
  file_reader& operator=(const file_reader&) = delete;

  // A fresh source over the whole file, read from its start.
  net::internal::body_source source() {
    // Every source of one reader shares offset_, and each call resets it, so only one source may
    // be in use at a time and the reader must outlive it.
    offset_ = 0;
    net::internal::body_source body;
    body.size = size_;
    // Fills libcurl's buffer with pieces of at most 16 KiB, so each send
    // carries a full buffer.
    body.read = [this](char* data, std::size_t size) -> long long {
      std::size_t filled = 0;
      // Example: a 65536-byte buffer and a 40000-byte file from offset 0 take pieces of 16384,
      // 16384 and 7232 and return 40000; once offset_ reaches size_, 0 is returned.
      while (filled < size && offset_ < size_) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({size - filled, piece_size, size_ - offset_}));
        const std::ptrdiff_t n = platform::read_at(fd_.get(), offset_, data + filled, want);
        if (n <= 0) return -1;  // an error, or a file shorter than announced
        offset_ += static_cast<std::uint64_t>(n);
        filled += static_cast<std::size_t>(n);
      }
      return static_cast<long long>(filled);
    };
    body.rewind = [this] {
      // A resend starts again at the file's first byte; rewinding always reports success.
      offset_ = 0;
      return true;
    };
    return body;
  }

 private:
  platform::unique_fd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

// Both `bytes` and `offset` are borrowed by reference, so they must outlive the transfer; example:
// 20000 bytes give 16384, then 3616, then 0.
net::internal::body_source memory_source(const std::string& bytes, std::size_t& offset) {
  net::internal::body_source body;
  body.size = bytes.size();
  body.read = [&bytes, &offset](char* data, std::size_t size) -> long long {
    const std::size_t n = std::min({size, piece_size, bytes.size() - offset});
    std::copy_n(bytes.data() + offset, n, data);
    offset += n;
    return static_cast<long long>(n);
  };
  body.rewind = [&offset] {
    offset = 0;
    return true;
  };
  return body;
}

// The same error whichever phase the observer's cancel stops.
[[noreturn]] void cancelled_by_observer() {
  throw exceptions::error(static_cast<int>(win::ERROR_WINHTTP_OPERATION_CANCELLED),
                          "The upload was cancelled");
}

// POSTs `body` to https://<host><path> and returns the reply's body; any
// status but 200 is 12152, a reply over reply_limit too. The observer's
// cancel ends the exchange in any phase; its progress hears of the package
// posts only.
std::string https_post(const platform::endpoint& host, const std::string& path,
                       const net::internal::body_source& body, upload_observer* observer,
                       bool report_progress) {
  net::internal::transfer_request request;
  request.url = "https://" + host.authority() + path;
  request.post = true;
  request.body = &body;
  request.user_agent = "brennix client";
  request.bare_headers = true;  // Host, User-Agent and Content-Length only
  {
    const std::lock_guard lock(limits_lock);
    // Copied under the lock so the test hook cannot change the limits while they are copied.
    request.limits = limits();
  }
  // ca_file is set only when the service setting exists; otherwise it stays as the request was
  // built.
  if (const auto ca = platform::service_setting(platform::ca_file_key)) request.ca_file = *ca;
  std::string reply;
  request.reply_limit = reply_limit;
  request.on_data = [&reply](const char* data, std::size_t size) {
    reply.append(data, size);
    return true;
  };
  if (observer != nullptr) {
    // The transport polls the observer, so a cancel is noticed during the exchange and not only
    // between posts.
    request.cancelled = [observer] { return observer->cancelled(); };
    if (report_progress) {
      request.on_upload_progress = [observer](std::uint64_t sent, std::uint64_t total) {
        observer->sent(sent, total);
      };
    }
  }
  const net::internal::transfer_result result = net::internal::perform(request);
  // The proxy details are copied whatever the outcome, so any upload_error thrown below names the
  // proxy and the variable it came from.
  upload_failure failure;
  failure.proxy_host = result.proxy_host;
  failure.proxy_value = result.proxy_value;
  failure.proxy_variable = result.proxy_variable;
  using fault = net::internal::transfer_result::fault;
  using cause = upload_failure::cause;
  // Each transport fault maps to the cause of the same name; only proxy_refused also carries the
  // proxy's status, and fault::other leaves the cause as constructed, for send_case to refine.
  switch (result.why) {
    case fault::proxy_unreadable:
      failure.why = cause::proxy_unreadable;
      break;
    case fault::proxy_ambiguous:
      failure.why = cause::proxy_ambiguous;
      break;
    case fault::proxy_not_resolved:
      failure.why = cause::proxy_not_resolved;
      break;
    case fault::proxy_not_reached:
      failure.why = cause::proxy_not_reached;
      break;
    case fault::proxy_refused:
      failure.why = cause::proxy_refused;
      failure.status = result.proxy_status;
      break;
    case fault::proxy_failed:
      failure.why = cause::proxy_failed;
      break;
    case fault::proxy_login_refused:
      failure.why = cause::proxy_login_refused;
      break;
    case fault::proxy_login_wanted:
      failure.why = cause::proxy_login_wanted;
      break;
    case fault::proxy_login_unsupported:
      failure.why = cause::proxy_login_unsupported;
      break;
    case fault::proxy_silent:
      failure.why = cause::proxy_silent;
      break;
    case fault::proxy_not_tls:
      failure.why = cause::proxy_not_tls;
      break;
    case fault::proxy_broke_off:
      failure.why = cause::proxy_broke_off;
      break;
    case fault::proxy_certificate:
      failure.why = cause::proxy_certificate;
      break;
    case fault::service_not_resolved:
      failure.why = cause::service_not_resolved;
      break;
    case fault::not_tls:
      failure.why = cause::not_tls;
      break;
    case fault::other:
      break;
  }
  // Transport errors come first and keep the transport's code and message; only a completed
  // exchange is judged by its HTTP status.
  if (result.error != 0)
    throw upload_error(static_cast<int>(result.error), result.message, std::move(failure));
  // Any other status, for example 404 or 503, is thrown with the invalid-response code and the
  // status recorded, which send_case uses to tell a failing service from a refusal.
  if (result.status != 200) {
    failure.status = result.status;
    throw upload_error(static_cast<int>(win::ERROR_WINHTTP_INVALID_SERVER_RESPONSE),
                       vrl::format("The support-case service answered {} to {} ({})", result.status,
                                   path, host.authority()),
                       std::move(failure));
  }
  return reply;
}

}  // namespace

// Later posts see the new limits; a post already under way keeps the copy it took.
void set_submission_limits_ForTesting(const net::internal::transfer_limits& value) {
  const std::lock_guard lock(limits_lock);
  limits() = value;
}

// Layout: field 7 wraps a message holding one field-2 pair per case field, in the fields' order
// (key as field 1, value as field 2), followed by the submit text as field 1.
std::string encode_case_metadata(const case_fields& fields, std::string_view submit_text) {
  std::string submit;
  {
    protozero::pbf_writer writer(submit);
    for (const auto& [key, value] : fields) {
      std::string pair;
      {
        protozero::pbf_writer pair_writer(pair);
        pair_writer.add_bytes(1, key);
        pair_writer.add_bytes(2, value);
      }
      writer.add_message(2, pair);
    }
    writer.add_bytes(1, submit_text.data(), submit_text.size());
  }
  std::string message;
  protozero::pbf_writer(message).add_message(7, submit);
  return message;
}

// Each top-level field 2 becomes one entry and other tags are skipped; an entry missing its status
// or id keeps that member's default.
std::vector<case_reply_entry> decode_case_reply(std::string_view reply) {
  std::vector<case_reply_entry> entries;
  try {
    protozero::pbf_reader outer(reply.data(), reply.size());
    while (outer.next()) {
      if (outer.tag() != 2) {
        outer.skip();
        continue;
      }
      if (outer.wire_type() != protozero::pbf_wire_type::length_delimited) {
        not_accepted("a reply entry of another wire type");
      }
      protozero::pbf_reader inner = outer.get_message();
      case_reply_entry entry;
      while (inner.next()) {
        if (inner.tag() == 1) {
          if (inner.wire_type() != protozero::pbf_wire_type::varint) {
            not_accepted("a status of another wire type");
          }
          // A repeated tag overwrites, so the last status or id in an entry wins.
          entry.status = inner.get_int32();
        } else if (inner.tag() == 2) {
          if (inner.wire_type() != protozero::pbf_wire_type::length_delimited) {
            not_accepted("an upload id of another wire type");
          }
          entry.id = inner.get_bytes();
        } else {
          inner.skip();
        }
      }
      entries.push_back(std::move(entry));
    }
  } catch (const protozero::exception& e) {
    not_accepted(std::string("a reply that cannot be decoded: ") + e.what());
  }
  return entries;
}

// Hex-encodes the raw id bytes, lower case and high nibble first: the bytes 0x0A 0xFF give
// /V1/PD/0aff, and an empty id gives /V1/PD/.
std::string upload_path(std::string_view id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string path = "/V1/PD/";
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    path += digits[byte >> 4];
    path += digits[byte & 0xF];
  }
  return path;
}

// The order is fixed: read the description into the fields, open the package, post the metadata,
// then post the package once per go-ahead entry.
void send_case(upload_job job, upload_observer* observer) {
  read_case_description(job.description_path, job.fields);
  file_reader package(job.package_fd, job.package_path);  // before anything is sent

  const std::string metadata = encode_case_metadata(job.fields, job.submit_text);
  // The metadata and its offset live until send_case returns, which outlasts the post that borrows
  // them.
  std::size_t metadata_offset = 0;
  const net::internal::body_source metadata_body = memory_source(metadata, metadata_offset);
  // A cancel before or during this post opens no case; one that comes
  // after it posts no package.
  if (observer != nullptr && observer->cancelled()) cancelled_by_observer();
  // The metadata's reply gives the go-ahead, or the service refused the
  // case's description and nothing was sent.
  std::vector<case_reply_entry> entries;
  try {
    entries = decode_case_reply(https_post(job.host, "/V1/MD", metadata_body, observer, false));
    std::string statuses;
    bool go_ahead = false;
    for (const case_reply_entry& entry : entries) {
      // Status 2 is the go-ahead and one such entry is enough; the other statuses are only
      // gathered for the message, so statuses 3 and 4 give "statuses 3, 4".
      go_ahead = go_ahead || entry.status == 2;
      if (entry.status != 2)
        statuses += (statuses.empty() ? "" : ", ") + std::to_string(entry.status);
    }
    if (!go_ahead) not_accepted(statuses.empty() ? "no reply entry" : "statuses " + statuses);
  } catch (const exceptions::error& e) {
    // Only invalid-response errors are reclassified; transport failures and cancels pass through
    // unchanged.
    if (e.code() != static_cast<int>(win::ERROR_WINHTTP_INVALID_SERVER_RESPONSE)) throw;
    upload_failure failure;
    // A plain error from not_accepted carries no failure record and keeps the default one.
    if (const auto* upload = dynamic_cast<const upload_error*>(&e)) failure = upload->failure();
    // A cause the transport already set, such as a proxy fault, is kept as it is.
    if (failure.why != upload_failure::cause::other) throw;
    // A failing service is not a refusal: the description was not the
    // matter.
    failure.why = failure.status >= 500 && failure.status <= 599
                      ? upload_failure::cause::service_failed
                      : upload_failure::cause::description_refused;
    // Example: status 503 becomes service_failed, while 403 or a reply without a go-ahead becomes
    // description_refused; the code and text stay the same.
    throw upload_error(e.code(), e.what(), std::move(failure));
  }

  // One package post goes to each go-ahead entry's path, in reply order, so two go-ahead entries
  // send the file twice.
  for (const case_reply_entry& entry : entries) {
    if (entry.status != 2) continue;
    // A cancel between posts stops the rest; posts already made stay made.
    if (observer != nullptr && observer->cancelled()) cancelled_by_observer();
    // A fresh source restarts the file at offset 0 for this post.
    const net::internal::body_source body = package.source();
    (void)https_post(job.host, upload_path(entry.id), body, observer, true);
  }
}

void upload_case(const platform::held_file& package, const std::wstring& description_path,
                 const std::wstring& email, const platform::endpoint& host,
                 upload_observer* observer) {
  upload_job job;
  // An empty e-mail only leaves out the email field; only a null one is refused by the caller.
  if (!email.empty()) job.fields.emplace_back("email", unicode::wide_to_utf8(email));
  job.package_fd = package.fd();
  job.package_path = files::native_path(package.path());
  job.description_path = files::native_path(description_path);
  job.host = host;
  send_case(std::move(job), observer);
}

void submit_support_package(const std::wstring& package_path, const wchar_t* email,
                            const wchar_t* case_id, upload_observer* observer) {
  // The file the name leads to now, its last part no link.
  const std::string native = files::native_path(package_path);
  const std::size_t slash = native.rfind('/');
  // Splits at the last slash: "pkg.zip" opens ".", "/pkg.zip" opens "/", and "a/b/pkg.zip" opens
  // "a/b" with the name "pkg.zip".
  const std::string folder_path = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : native.substr(0, slash);
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  platform::unique_fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Opening the name inside the folder's descriptor with O_NOFOLLOW refuses a link as the last
  // part; O_NONBLOCK keeps a FIFO from blocking the open, and the regular-file check below then
  // refuses it.
  platform::unique_fd file(folder
                               ? ::openat(folder.get(), name.c_str(),
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)
                               : -1);
  struct stat st {};
  // A folder that does not open, a failed open and a file that is not regular all end in the same
  // open error.
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw exceptions::error(static_cast<int>(win::ERROR_OPEN_FAILED),
                            "error: cannot open input file: {}", native);
  }
  // The folder, the name and the open descriptor are handed over together, so later checks can
  // compare the name with the file that was opened.
  submit_support_package(platform::held_file(std::move(folder), name, std::move(file)), email,
                         case_id, observer);
}

void require_package_named(const platform::held_file& package) {
  // Whatever now stands under the package's name is not the run's package.
  if (!package.named()) {
    throw exceptions::error(static_cast<int>(win::ERROR_FILE_INVALID),
                            "The package '{}' is no longer the file this run made; nothing was "
                            "sent",
                            files::native_path(package.path()));
  }
}

void submit_support_package(const platform::held_file& package, const wchar_t* email,
                            const wchar_t* case_id, upload_observer* observer) {
  if (email == nullptr) throw exceptions::error(87, "submit_support_package: no e-mail");
  // Its entries are unknown, not unset: saying "not configured" would mislead.
  if (const auto problem = platform::services_settings_problem())
    throw exceptions::error(static_cast<int>(problem->code), problem->text);
  const platform::endpoint_lookup service =
      platform::find_endpoint(platform::support_case_service_key, 443);
  if (service.status == platform::endpoint_status::not_configured) {
    throw exceptions::error(
        static_cast<int>(platform::endpoint_not_configured),
        platform::endpoint_not_configured_text(platform::support_case_service_key));
  }
  if (service.status == platform::endpoint_status::malformed) {
    throw exceptions::error(87, "The setting SupportCaseService is not a host[:port]: '{}'",
                            service.text);
  }

  // Checked before the description is written, so a replaced package leaves neither a temporary
  // file nor a request behind.
  require_package_named(package);
  // The package's file name is the id the description names it by.
  const std::string package_id = unicode::wide_to_utf8(files::get_file_name(package.path()));
  const std::string text = write_case_description(email, package_id, case_id);
  // The description stays in scope through upload_case, which reads it back into the case fields.
  files::temp_file description = files::make_temp_file(files::get_temp_directory(), L"vrl", L"tmp");
  files::set_file_content(description.path(), text.data(), text.size());
  upload_case(package, description.path(), email, service.where, observer);
}

}  // namespace vrl
