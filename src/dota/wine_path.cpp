/*
 * Turns the Windows path at the front of a Wine command line into a Linux path: it checks the form
 * and program name, swaps the separators and joins the rest to the drive's folder.
 */
#include "dota/wine_path.h"

#include "support/utf8.h"

namespace quellix::dota {

std::optional<Path> wine_dota_executable(const std::vector<std::string>& command_line,
                                         const WineDriveFolder& drive_folder) {
    if (command_line.empty()) return std::nullopt;
    std::string_view program = command_line.front();
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"') {
        program = program.substr(1, program.size() - 2);
    }
    // "X:\" and at least a name.
    if (program.size() < 4 || program[1] != ':' || (program[2] != '\\' && program[2] != '/')) return std::nullopt;
    const char drive = ascii_lower(program.substr(0, 1))[0];
    if (drive < 'a' || drive > 'z') return std::nullopt;
    std::string rest(program.substr(3));
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    // The rest must be relative before it is joined to the drive's folder. Z:\games\dota2.exe
    // leaves games/dota2.exe and gives /games/dota2.exe; if only slashes remain, everything is
    // erased.
    rest.erase(0, rest.find_first_not_of('/'));
    auto name = file_name(PathStyle::posix, rest);
    if (!name || !equals_ignore_ascii_case(lossy_text(*name), "dota2.exe")) return std::nullopt;
    std::optional<Path> folder = drive == 'z' ? std::optional<Path>("/") : drive_folder(drive);
    if (!folder || folder->empty()) return std::nullopt;
    return join_path(PathStyle::posix, *folder, rest);
}

}  // namespace quellix::dota
