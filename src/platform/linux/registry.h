// The registry, read from a registry export file in its stead: the file
// that KORVANE_REGISTRY names, else /etc/korvane/registry.reg.
#ifndef KORVANE_PLATFORM_LINUX_REGISTRY_H_
#define KORVANE_PLATFORM_LINUX_REGISTRY_H_

#include <memory>
#include <string>

#include "platform.h"

namespace korvane {
namespace internal {

/// The key |key| below HKEY_LOCAL_MACHINE; null where it is not there, and
/// then |*err| says why where the file could not be read.
std::unique_ptr<RegistryKey> OpenRegistryKey(const std::string& key,
                                             std::string* err);

}  // namespace internal
}  // namespace korvane

#endif  // KORVANE_PLATFORM_LINUX_REGISTRY_H_
