// SPDX-License-Identifier: MIT
// Process services: the system's error texts, sleeping, the running program's file and load
// address, environment variables, and readable names of C++ types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

// The system's text for an errno value, in the language of the user's locale where the system
// has a translation.
std::u16string SysErrorMessage(int error);

// Sleeps for at least ms milliseconds, also when signals interrupt the wait.
void Sleep(uint32_t ms);

// Full path of the running program.
std::u16string GetModuleFileName();
// The last component of a path.
std::u16string ExtractFileName(std::u16string_view path);
// address minus the load address of the module (program or shared library) that contains it;
// the address itself when it lies in no loaded module.
uintptr_t ModuleRelativeAddress(const void* address);

// The value of an environment variable; empty when it is not set.
std::u16string GetEnvironmentVariable(std::u16string_view name);

// Readable name of a C++ type, for errors that carry no class name of their own.
std::u16string TypeDisplayName(const std::type_info& type);
