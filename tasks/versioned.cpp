/*
 * Compares reported interface versions with the expected ones and, on a mismatch, throws
 * WrongIfcVersion naming the interface, the implementing type and an address in its module.
 */
#include "tasks/versioned.h"

#include "core/text/type_name.h"

namespace vrl::tasklib {

void check_own_version(const std::type_info& interface_type, int expected, int found,
                       const std::type_info& implementation_type,
                       const void* implementation_address) {
  // A match returns before any type name is built.
  if (found == expected) return;
  throw WrongIfcVersion(type_name(interface_type), expected, found, type_name(implementation_type),
                        implementation_address);
}

void check_exportable_version(const InterfaceBase& object) {
  // typeid of a polymorphic reference gives the dynamic type, so the error names the implementing
  // class.
  const std::type_info& type = typeid(object);
  // The version-check base is checked first; if it throws, the interface base version is never
  // compared.
  check_own_version(typeid(IVersionCheck<mi::IExportable>), 1, object.base_interface_version(),
                    type, module_address(object));
  check_own_version(typeid(InterfaceBase), 2, object.interface_base_version(), type,
                    module_address(object));
}

void check_module_version(const ModuleInterfaceBase& module) {
  const std::type_info& type = typeid(module);
  check_own_version(typeid(IVersionCheck<mi::IModule>), 1, module.base_interface_version(), type,
                    module.implementation_address());
  check_own_version(typeid(ModuleInterfaceBase), 3, module.module_interface_version(), type,
                    module.implementation_address());
}

}  // namespace vrl::tasklib
