// Fuzzes the configuration readings with libFuzzer: every input is written
// to a file and read the way a cache is built (main pipeline, shadow,
// controller), then, when the reading succeeds and the cache is small, a
// cache is built and used.
//
// A configuration error normally ends the process; here config_error is
// replaced (this definition wins over the library's at link time) so that it
// records the line and unwinds, keeping the fuzzer in one process with its
// coverage. Expected outcomes are a documented error line, the JSON errors
// that escape the first reading (a parse error, or a top-level value that is
// not an object), and an allocation failure for sizes that cannot be had;
// anything else (another exception, an undocumented line, a crash, a
// sanitizer report, a hang) stops the fuzzer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "sampled/blocks/count_min_sketch.hpp"
#include "sampled/config/config_error.hpp"
#include "sampled/config/config_reader.hpp"
#include "sampled/quorvane.hpp"

namespace quorvane {

struct ConfigErrorRaised {
    std::string line;
};

void config_error(const std::string& line) { throw ConfigErrorRaised{line}; }

}  // namespace quorvane

namespace {

using quorvane::ConfigErrorRaised;

// Caches built for real stay small enough to build thousands per second.
constexpr std::uint64_t kLargestBuiltCapacity = 1 << 12;
constexpr std::uint64_t kLargestBuiltSketch = 1 << 20;

bool documented(const std::string& line) {
    static const std::regex lines(
        "num_of_quanta is not a power of 2|cache_capacity is not a power of 2|sample_rate is not a power of 2"
        "|The initial quanta of [0-9]+ is not valid|ERROR: Unknown block type: [\\s\\S]*"
        "|ERROR: Failed to read cache config: \\[json\\.exception\\.type_error\\.30[25]\\] [\\s\\S]*"
        "|ERROR: Failed to read cache config: block [0-9]+ has no \"(type|initial_quanta)\""
        "|ERROR: Failed to read cache config: [a-z_]+ must be a number from 0 to 18446744073709551615"
        "|num_of_blocks must be 2 or higher|mismatch between the number of blocks and their definitions"
        "|the total quanta isn't the same as the num_of_quanta|the sample_rate must be a power of two"
        "|ERROR: cache capacity must be at least num_of_quanta \\* sample_rate"
        "|ERROR: count_min_sketch error must be a finite number not below 2 / 4294967295",
        std::regex::ECMAScript);
    return std::regex_match(line, lines);
}

[[noreturn]] void unexpected(const char* what, const std::string& detail) {
    std::fprintf(stderr, "unexpected outcome: %s: %s\n", what, detail.c_str());
    std::abort();
}

void use(quorvane::Quorvane& cache) {
    for (std::uint64_t i = 0; i < 3 * cache.capacity(); ++i) {
        const std::uint64_t key = (i * 2654435761u) % (2 * cache.capacity() + 1);
        if (!cache.get(key)) {
            cache.put(key, {static_cast<double>(i % 7), i % 3});
        }
        cache.popitem();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/quorvane_fuzz_" + std::to_string(::getpid()) + ".json";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    bool before_guarded_stretch = true;  // the JSON errors that escape arise only here
    try {
        const quorvane::PipelineConfig main = quorvane::read_pipeline_config(path, false);
        before_guarded_stretch = false;
        quorvane::read_pipeline_config(path, true);
        quorvane::read_controller_config(path);
        const auto sketch = quorvane::CountMinSketch::dimensions(main.sketch_error, main.sketch_probability);
        if (main.capacity <= kLargestBuiltCapacity &&
            std::uint64_t{sketch.width} * sketch.depth <= kLargestBuiltSketch) {
            quorvane::Quorvane cache(path);
            use(cache);
        }
    } catch (const ConfigErrorRaised& error) {
        if (!documented(error.line)) {
            unexpected("configuration line", error.line);
        }
    } catch (const nlohmann::json::parse_error&) {
        if (!before_guarded_stretch) {
            unexpected("late parse error", "");
        }
    } catch (const nlohmann::json::out_of_range& error) {
        // The parser's own "number overflow" (a number beyond a double)
        // escapes like a syntax error does.
        if (!before_guarded_stretch || error.id != 406) {
            unexpected("out of range", error.what());
        }
    } catch (const nlohmann::json::type_error& error) {
        const std::string text = error.what();
        if (!before_guarded_stretch ||
            text.rfind("[json.exception.type_error.305] cannot use operator[] with a string argument with ", 0) != 0) {
            unexpected("type error", text);
        }
    } catch (const std::bad_alloc&) {
        // A hopeless sketch depth: the module raises MemoryError.
    } catch (const std::exception& error) {
        unexpected("exception", error.what());
    }
    return 0;
}
