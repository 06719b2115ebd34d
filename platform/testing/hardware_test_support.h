// Fixtures of the hardware-identifier tests: a fake machine root (mountinfo,
// sysfs, udev records, SMBIOS files) in a temporary folder, a fake of the
// device ioctls answering with canned blocks, and builders of IDENTIFY
// blocks, SMBIOS structures and entry points. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware_sources.h"
#include "platform/testing/temp_paths.h"

namespace vrl::platform::testing {

// A folder standing in for "/": files and relative symbolic links are made
// below it, parents included. Removed with the object.
class fake_root {
 public:
  fake_root() {
    std::string pattern = vrl::testing::temp_pattern("vrl_hardware_");
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~fake_root() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  fake_root(const fake_root&) = delete;
  fake_root& operator=(const fake_root&) = delete;

  const std::string& path() const { return path_; }

  void write(const std::string& relative, std::string_view bytes) const {
    const std::filesystem::path file = path_ + "/" + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void remove(const std::string& relative) const {
    std::error_code ec;
    std::filesystem::remove_all(path_ + "/" + relative, ec);
  }
  // A symbolic link at `relative` pointing at the root-relative `target`,
  // written as a relative link as sysfs does.
  void link(const std::string& relative, const std::string& target) const {
    const std::filesystem::path at = path_ + "/" + relative;
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_directory_symlink(
        std::filesystem::path(path_ + "/" + target).lexically_relative(at.parent_path()), at);
  }

  // The mount table with "/" mounted from the device.
  void mount_root(std::string_view device_number, std::string_view type = "ext4",
                  std::string_view source = "/dev/sda2") const {
    write("proc/self/mountinfo", "21 27 0:20 / /proc rw,relatime - proc proc rw\n27 1 " +
                                     std::string(device_number) + " / / rw,relatime shared:1 - " +
                                     std::string(type) + " " + std::string(source) + " rw\n");
  }

  // A block device below sys/devices (a disk, or a partition when `parent`
  // names its disk's folder), reachable from sys/dev/block and
  // sys/class/block. Returns its folder, root-relative.
  std::string add_block(const std::string& parent, const std::string& name, unsigned major,
                        unsigned minor) const {
    const std::string dir = parent + "/" + name;
    const std::string number = std::to_string(major) + ":" + std::to_string(minor);
    write(dir + "/dev", number + "\n");
    link("sys/dev/block/" + number, dir);
    link("sys/class/block/" + name, dir);
    return dir;
  }
  std::string add_disk(const std::string& bus, const std::string& name, unsigned major,
                       unsigned minor) const {
    return add_block("sys/devices/" + bus + "/block", name, major, minor);
  }
  std::string add_partition(const std::string& disk_dir, const std::string& name, unsigned major,
                            unsigned minor, int number) const {
    const std::string dir = add_block(disk_dir, name, major, minor);
    write(dir + "/partition", std::to_string(number) + "\n");
    return dir;
  }

  void add_smbios(std::string_view entry_point, std::string_view table) const {
    write("sys/firmware/dmi/tables/smbios_entry_point", entry_point);
    write("sys/firmware/dmi/tables/DMI", table);
  }

 private:
  std::string path_;
};

// An IDENTIFY DEVICE block as the device sends it: the serial (words 10-19)
// padded with spaces on the left, as drives do, each word's two characters
// swapped. `pad_left` false pads on the right instead.
inline ata_identify_block identify_block(std::string_view serial, bool pad_left = true) {
  ata_identify_block block{};
  block[0] = 0x40;  // fixed device
  std::string text(20, ' ');
  const std::size_t n = std::min<std::size_t>(serial.size(), 20);
  text.replace(pad_left ? 20 - n : 0, n, serial.substr(0, n));
  for (std::size_t i = 0; i < 20; i += 2) {
    block[20 + i] = static_cast<std::uint8_t>(text[i + 1]);
    block[21 + i] = static_cast<std::uint8_t>(text[i]);
  }
  const std::string model = "FIXTURE DISK 1000                       ";  // words 27-46
  for (std::size_t i = 0; i < 40; i += 2) {
    block[54 + i] = static_cast<std::uint8_t>(model[i + 1]);
    block[55 + i] = static_cast<std::uint8_t>(model[i]);
  }
  return block;
}

// The same block as HDIO_GET_IDENTITY hands it out: the text fields
// (serial, firmware, model) in reading order.
inline ata_identify_block hdio_layout(const ata_identify_block& device_order) {
  ata_identify_block block = device_order;
  for (auto [first, last] : {std::pair{10, 20}, std::pair{23, 27}, std::pair{27, 47}}) {
    for (int w = first; w < last; ++w) {
      block[2 * w] = device_order[2 * w + 1];
      block[2 * w + 1] = device_order[2 * w];
    }
  }
  return block;
}

// A unit serial number page (0x80) with the serial as given.
inline std::vector<std::uint8_t> serial_page(std::string_view serial) {
  std::vector<std::uint8_t> page = {0x00, 0x80, 0x00, static_cast<std::uint8_t>(serial.size())};
  page.insert(page.end(), serial.begin(), serial.end());
  return page;
}

// Answers the device ioctls from canned data; every device node opens unless
// open_errno is set. Records what was asked. Thread-safe.
class fake_ioctls final : public device_ioctls {
 public:
  int open_errno = 0;
  int hdio_errno = ENOTTY;                     // used when hdio is empty
  std::optional<ata_identify_block> hdio;      // HDIO_GET_IDENTITY layout
  std::optional<ata_identify_block> identify;  // ATA pass-through answer
  std::vector<std::uint8_t> inquiry_page;      // empty: ILLEGAL REQUEST
  int sg_errno = 0;                            // nonzero: SG_IO itself fails
  std::size_t short_by = 0;                    // bytes the device leaves out
  // The bytes of each device node by path (partition tables); a node not
  // listed refuses the read with read_errno.
  std::map<std::string, std::vector<std::uint8_t>> contents;
  int read_errno = EIO;

  int open_read_only(const std::string& path) noexcept override {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    if (open_errno != 0) return -open_errno;
    ++open_count_;
    return 100 + static_cast<int>(opened_.size());
  }
  int read_at(int fd, std::uint64_t offset, std::uint8_t* buffer,
              std::size_t size) noexcept override {
    std::lock_guard lock(mutex_);
    const std::size_t index = static_cast<std::size_t>(fd - 101);
    if (index >= opened_.size()) return EBADF;
    const auto it = contents.find(opened_[index]);
    if (it == contents.end()) return read_errno;
    if (offset > it->second.size() || size > it->second.size() - offset) return EIO;
    std::memcpy(buffer, it->second.data() + offset, size);
    return 0;
  }
  void close(int) noexcept override {
    std::lock_guard lock(mutex_);
    --open_count_;
  }
  int hdio_get_identity(int, std::uint8_t* block) noexcept override {
    if (!hdio) return hdio_errno;
    std::memcpy(block, hdio->data(), hdio->size());
    return 0;
  }
  int sg_io(int, sg_io_hdr_t& header) noexcept override {
    const auto* cdb = static_cast<const std::uint8_t*>(header.cmdp);
    {
      std::lock_guard lock(mutex_);
      cdbs_.emplace_back(cdb, cdb + header.cmd_len);
    }
    if (sg_errno != 0) return sg_errno;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (cdb[0] == 0x85 && cdb[14] == 0xEC && identify) {
      data = identify->data();
      size = identify->size();
    } else if (cdb[0] == 0x12 && cdb[1] == 0x01 && cdb[2] == 0x80 && !inquiry_page.empty()) {
      data = inquiry_page.data();
      size = inquiry_page.size();
    }
    if (data == nullptr) {  // CHECK CONDITION, ILLEGAL REQUEST, fixed-format sense
      auto* sense = static_cast<std::uint8_t*>(header.sbp);
      std::memset(sense, 0, header.mx_sb_len);
      sense[0] = 0x70;
      sense[2] = 0x05;
      sense[12] = 0x20;  // invalid command operation code
      header.sb_len_wr = 18;
      header.status = 0x02;
      header.driver_status = 0x08;
      header.resid = static_cast<int>(header.dxfer_len);
      return 0;
    }
    size = std::min<std::size_t>(size - std::min(size, short_by), header.dxfer_len);
    std::memcpy(header.dxferp, data, size);
    header.resid = static_cast<int>(header.dxfer_len - size);
    header.status = 0;
    return 0;
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::vector<std::uint8_t>> cdbs() const {
    std::lock_guard lock(mutex_);
    return cdbs_;
  }
  int still_open() const {
    std::lock_guard lock(mutex_);
    return open_count_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::vector<std::uint8_t>> cdbs_;
  int open_count_ = 0;
};

// An SMBIOS structure: type, formatted length 4 + body size, handle, the
// body, then the string set (two zeros when there are no strings).
inline std::string smbios_structure_bytes(std::uint8_t type, std::uint16_t handle,
                                          const std::vector<std::uint8_t>& body,
                                          const std::vector<std::string>& strings) {
  std::string bytes;
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(4 + body.size());
  bytes += static_cast<char>(handle & 0xFF);
  bytes += static_cast<char>(handle >> 8);
  bytes.append(body.begin(), body.end());
  for (const std::string& s : strings) {
    bytes += s;
    bytes += '\0';
  }
  if (strings.empty()) bytes += '\0';
  bytes += '\0';
  return bytes;
}

// A body of `length - 4` zero bytes with the given bytes set at offsets of
// the formatted area (header included).
inline std::vector<std::uint8_t> smbios_body(
    std::size_t length, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  std::vector<std::uint8_t> body(length - 4, 0);
  for (auto [offset, value] : bytes) body.at(offset - 4) = value;
  return body;
}

// The 31-byte "_SM_" entry point of a table of the given length.
inline std::string sm_entry_point(std::uint8_t major, std::uint8_t minor, std::uint16_t length) {
  std::string ep(0x1F, '\0');
  ep.replace(0, 4, "_SM_");
  ep[5] = 0x1F;
  ep[6] = static_cast<char>(major);
  ep[7] = static_cast<char>(minor);
  ep.replace(16, 5, "_DMI_");
  ep[22] = static_cast<char>(length & 0xFF);
  ep[23] = static_cast<char>(length >> 8);
  ep[24] = 0x00;  // table address 0x000F0000, which the file stands for
  ep[26] = 0x0F;
  return ep;
}

// The 24-byte "_SM3_" entry point of a table of the given maximum size.
inline std::string sm3_entry_point(std::uint8_t major, std::uint8_t minor, std::uint32_t length) {
  std::string ep(0x18, '\0');
  ep.replace(0, 5, "_SM3_");
  ep[6] = 0x18;
  ep[7] = static_cast<char>(major);
  ep[8] = static_cast<char>(minor);
  ep[10] = 0x01;
  for (int i = 0; i < 4; ++i) ep[12 + i] = static_cast<char>(length >> (8 * i) & 0xFF);
  return ep;
}

}  // namespace vrl::platform::testing
