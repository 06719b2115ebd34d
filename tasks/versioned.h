// The two heads of the task library's interfaces.
//
// Internal interfaces derive from versioned_ifc and are found by a 16-byte
// interface id, COM-style: query_interface(id) answers the view of the object
// that implements that id, or null. query<I>(object) does the cast.
//
// Exported interfaces derive from vrl::InterfaceBase and report version
// numbers that a client compares before it uses an object from elsewhere:
// the version-check base (1), the interface base (2) and the interface's own
// version. Module interfaces report the version-check base (1), the module
// interface base (3) and their own version. check_* throw WrongIfcVersion on
// a mismatch.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "core/process/module_interface.h"
#include "platform/win32.h"

namespace vrl {

// The head of every exported interface of the task library.
class InterfaceBase : public IVersionCheck<mi::IExportable> {
 public:
  virtual int interface_base_version() const noexcept { return 2; }
  // The interface's own version.
  virtual int own_version() const noexcept = 0;
};

}  // namespace vrl

namespace vrl::tasklib {

using interface_id = win::GUID;

class versioned_ifc {
 public:
  // {EC9BB7D0-2887-4058-AF2E-C25F84CE78D8}
  static constexpr interface_id iid = {
      0xEC9BB7D0, 0x2887, 0x4058, {0xAF, 0x2E, 0xC2, 0x5F, 0x84, 0xCE, 0x78, 0xD8}};

  virtual ~versioned_ifc() = default;
  // The view implementing `id` (a pointer to that interface type), or null.
  virtual void* query_interface(const interface_id& id) noexcept = 0;
};

// The view of `object` implementing Ifc, or null (also for a null object).
template <typename Ifc>
Ifc* query(versioned_ifc* object) noexcept {
  return object != nullptr ? static_cast<Ifc*>(object->query_interface(Ifc::iid)) : nullptr;
}

// The module whose code made an object: an address inside it.
inline const void* module_address(const InterfaceBase& object) noexcept {
  return object.implementation_address();
}

// Throws WrongIfcVersion unless the exported head reports 1 and 2.
void check_exportable_version(const InterfaceBase& object);
// Throws WrongIfcVersion unless the module head reports 1 and 3.
void check_module_version(const ModuleInterfaceBase& module);
// Throws WrongIfcVersion for `interface_type` unless `found` is `expected`;
// the implementation is named by its dynamic type and an address inside its
// module.
void check_own_version(const std::type_info& interface_type, int expected, int found,
                       const std::type_info& implementation_type,
                       const void* implementation_address);

// The exported head of `object`, then its own version against Ifc::version.
template <typename Ifc>
void check_interface_version(const Ifc& object) {
  check_exportable_version(object);
  check_own_version(typeid(Ifc), Ifc::version, object.own_version(), typeid(object),
                    module_address(object));
}

}  // namespace vrl::tasklib
