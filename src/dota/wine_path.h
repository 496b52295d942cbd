#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dota/paths.h"

// Where the Windows client that Steam's compatibility layer (Wine) runs lies on Linux. The process's own
// executable is Wine's loader; Wine puts the Windows path of the program it runs first on the command line.
namespace quellix::dota {

// The Linux folder of a Wine drive, given its lower-case letter; none when it is not known for certain.
using WineDriveFolder = std::function<std::optional<Path>(char letter)>;

// The Linux path of the Dota client a Wine process runs, from its command line: the first argument is a
// full Windows path (C:\...) of a program named "dota2.exe" (ASCII case ignored). Drive Z: is the root
// folder; another drive is `drive_folder`'s. None when the argument is no such path or its drive is not known.
std::optional<Path> wine_dota_executable(const std::vector<std::string>& command_line,
                                         const WineDriveFolder& drive_folder);

}  // namespace quellix::dota
