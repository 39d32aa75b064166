// Feeds arbitrary server paths to the splitter and checks that nothing it accepts can leave the folder.
#include "sync/relative_path.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> names;
    if (!SplitRelativePath(path, names)) {
        if (!names.empty())
            std::abort();
        return 0;
    }
    std::string joined;
    for (const std::string& name : names) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos || !IsTransferableName(name))
            std::abort();
        joined += (joined.empty() ? "" : "\\") + name;
    }
    if (joined != path)
        std::abort();
    return 0;
}
