// libFuzzer target for the .reg parser of the POSIX registry store: any
// bytes, as either hive, must parse without a crash, a hang or undefined
// behaviour, and every key and value found must be reachable by its name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlog/platform/posix/registry/registry_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlog::posix::reg;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view root : {kMachineRoot, kUserRoot}) {
        const Hive hive = ParseRegText(text, root, "fuzz.reg");
        for (const auto& [folded, key] : hive.keys) {
            if (hive.FindKey(folded) != &key || !hive.KeyExists(folded)) __builtin_trap();
            for (const auto& [name, value] : key.values) {
                if (FoldName(value.name) != name || value.line <= 0) __builtin_trap();
            }
        }
        for (const Diagnostic& d : hive.diagnostics) {
            if (d.line < 0) __builtin_trap();
        }
        // A replaced entry is always a line of the file.
        for (const Diagnostic& d : hive.notices) {
            if (d.line <= 0) __builtin_trap();
        }
    }
    return 0;
}
