/*
 * Turns disk serials and SMBIOS data into three MD5 digests and keeps them.
 * compute_hardware_digests hashes the majority serial into the disk digest and the SMBIOS texts
 * and ids into the hardware digest, then hashes those 32 bytes into the machine digest.
 * hardware_id_cache::collect reads both sources under its mutex and stores the digests for good
 * only once some data was found. collect_hardware_ids serves all callers from one cache per
 * process.
 */
#include "product/hardware_ids.h"

#include <algorithm>

#include "core/digest/md5.h"

namespace vrl {

// Only the member pointers are fed; the names are not. The order of this array is the feed order,
// so reordering it changes every hardware digest.
const std::array<hardware_text_field, 14> kHardwareDigestTexts = {{
    {"SystemInformationSN", &HardwareIdentifiers::system_serial},
    {"BoardInformationSN", &HardwareIdentifiers::board_serial},
    {"BoardInformationTAG", &HardwareIdentifiers::board_asset_tag},
    {"EnclosureInformatonSN", &HardwareIdentifiers::enclosure_serial},
    {"EnclosureInformatonTAG", &HardwareIdentifiers::enclosure_asset_tag},
    {"ProcessorSN", &HardwareIdentifiers::processor_serial},
    {"ProcessorTAG", &HardwareIdentifiers::processor_asset_tag},
    {"MemoryPN", &HardwareIdentifiers::memory_part_numbers},
    {"MemorySN", &HardwareIdentifiers::memory_serials},
    {"MemoryTAG", &HardwareIdentifiers::memory_asset_tags},
    {"BatterySN", &HardwareIdentifiers::battery_serial},
    {"PowerSupplyPN", &HardwareIdentifiers::power_supply_part_number},
    {"PowerSupplySN", &HardwareIdentifiers::power_supply_serial},
    {"PowerSupplyTAG", &HardwareIdentifiers::power_supply_asset_tag},
}};

hardware_digests compute_hardware_digests(const std::string& majority_serial,
                                          const HardwareIdentifiers& smbios) {
  hardware_digests digests;
  root::md5_context context;
  bool disk_fed = false;
  // An empty serial feeds nothing, and the disk digest keeps its value-initialized zeros.
  if (!majority_serial.empty()) {
    root::md5_init(context);
    root::md5_update(context, majority_serial.data(), majority_serial.size());
    root::md5_final(digests.disk.data(), context);
    disk_fed = true;
  }

  bool hardware_fed = false;
  // The texts are fed back to back with no separators, so "AB" then "C" hashes the same as "A"
  // then "BC". If nothing is fed, the context is never finalized and the hardware digest stays
  // zero.
  root::md5_init(context);
  for (const hardware_text_field& field : kHardwareDigestTexts) {
    const std::string& text = smbios.*field.text;
    if (text.empty()) continue;
    root::md5_update(context, text.data(), text.size());
    hardware_fed = true;
  }
  // With status 0, the UUID and processor id bytes are fed even when they are all zero.
  if (smbios.status == win::ERROR_SUCCESS) {
    root::md5_update(context, smbios.system_uuid.data(), smbios.system_uuid.size());
    root::md5_update(context, smbios.processor_id.data(), smbios.processor_id.size());
    hardware_fed = true;
  }
  if (hardware_fed) root::md5_final(digests.hardware.data(), context);

  // The machine digest is always computed over the full 32 bytes. When nothing was read, it is the
  // MD5 of 32 zero bytes, not zeros.
  root::md5_init(context);
  root::md5_update(context, digests.disk.data(), digests.disk.size());
  root::md5_update(context, digests.hardware.data(), digests.hardware.size());
  root::md5_final(digests.machine.data(), context);
  digests.from_data = disk_fed || hardware_fed;
  return digests;
}

hardware_id_cache::hardware_id_cache(const platform::hardware_sources& sources,
                                     disk_serial_options options) noexcept
    : sources_(sources), options_(options) {}

win::DWORD hardware_id_cache::collect(machine_digest_bytes* machine,
                                      hardware_digest_bytes* disk_and_hardware) {
  // The lock is held through the whole reading, so concurrent callers wait and then find the
  // digests already computed.
  std::lock_guard lock(mutex_);
  if (!computed_) {
    try {
      const DiskSerials serials = read_disk_serials(sources_, options_);
      const HardwareIdentifiers smbios = read_smbios(sources_);
      digests_ = compute_hardware_digests(choose_majority_serial(serials), smbios);
    } catch (...) {
      // Out of memory while reading: count it as no data, and try again next time.
      digests_ = compute_hardware_digests({}, HardwareIdentifiers{});
    }
    // computed_ is set only when data was found. An empty reading is still handed out, but the
    // next call reads the sources again.
    computed_ = digests_.from_data;
  }
  if (machine != nullptr) *machine = digests_.machine;
  if (disk_and_hardware != nullptr) {
    // Bytes 0 to 15 receive the disk digest and bytes 16 to 31 the hardware digest.
    std::copy(digests_.disk.begin(), digests_.disk.end(), disk_and_hardware->begin());
    std::copy(digests_.hardware.begin(), digests_.hardware.end(), disk_and_hardware->begin() + 16);
  }
  return win::ERROR_SUCCESS;
}

win::DWORD collect_hardware_ids(machine_digest_bytes* machine,
                                hardware_digest_bytes* disk_and_hardware) noexcept {
  try {
    // The process's one cache over the real machine. Made on first use and
    // never destroyed, so a call from an exit hook still finds it.
    static hardware_id_cache& cache =
        *new hardware_id_cache(*new platform::hardware_sources(), disk_serial_options{});
    return cache.collect(machine, disk_and_hardware);
  } catch (const std::bad_alloc&) {
    return win::ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace vrl
