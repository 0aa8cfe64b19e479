// The registry, read only: keys below HKEY_LOCAL_MACHINE and their values.

#ifndef KORVANE_PLATFORM_WIN32_REGISTRY_H_
#define KORVANE_PLATFORM_WIN32_REGISTRY_H_

#include <memory>
#include <string>

#include "platform.h"

namespace korvane::internal {

/// Platform::OpenMachineKey; the key's name is text of softname.ini, in
/// the ANSI code page.
std::unique_ptr<RegistryKey> OpenMachineKey(const std::string& key,
                                            std::string* err);

}  // namespace korvane::internal

#endif  // KORVANE_PLATFORM_WIN32_REGISTRY_H_
