#include "config_reader.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sampled/config/config_error.hpp"

namespace quorvane {

namespace {

using nlohmann::json;

bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A path with a NUL byte names no file: opening it would stop at the NUL and
// read another file than the one asked for, so it is not opened at all.
std::ifstream open_config(const std::string& path) {
    std::ifstream file;
    if (path.find('\0') == std::string::npos) {
        file.open(path);
    }
    return file;
}

json parse(std::ifstream& file) {
    return json::parse(file, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

// `value` (the member `name`) as an unsigned 64-bit integer, by the JSON
// library's typed access: a non-number throws type error 302, a negative
// integer wraps modulo 2^64 and a fraction is truncated. A fractional value
// that truncates outside 0 ... 2^64 - 1 has no unsigned meaning, so it is
// reported rather than converted.
std::uint64_t as_u64(const json& value, const char* name) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number > -1.0 && number < 18446744073709551616.0)) {
            config_error(std::string("ERROR: Failed to read cache config: ") + name +
                         " must be a number from 0 to 18446744073709551615");
        }
        return static_cast<std::uint64_t>(number);
    }
    return value.get<std::uint64_t>();
}

// Reads `parent[name]`, creating the member as null when it is missing (and
// turning a null parent into an object), as the library's operator[] does.
std::uint64_t read_u64(json& parent, const char* name) { return as_u64(parent[name], name); }

// A block definition's member, looked up without creating it. A definition
// that is not an object throws type error 305 from the const lookup.
const json& block_member(const json& definition, std::uint64_t index, const char* name) {
    if (definition.is_object() && !definition.contains(name)) {
        config_error("ERROR: Failed to read cache config: block " + std::to_string(index) + " has no \"" + name +
                     "\"");
    }
    return definition[name];
}

std::uint64_t block_quanta(const json& definition, std::uint64_t index) {
    return as_u64(block_member(definition, index, "initial_quanta"), "initial_quanta");
}

// The sketch's error bound must give a width of at least one counter that
// fits in 32 bits.
void check_sketch_error(double error) {
    if (!(std::isfinite(error) && error > 0.0 && std::ceil(2.0 / error) <= 4294967295.0)) {
        config_error("ERROR: count_min_sketch error must be a finite number not below 2 / 4294967295");
    }
}

// The optional members of the sketch, absent in files written before they
// existed: counters wrap and there is no doorkeeper.
void read_sketch_options(const json& sketch, PipelineConfig& config) {
    if (!sketch.is_object()) {
        return;  // the error and probability reads have reported it
    }
    if (sketch.contains("counter_limit")) {
        const std::uint64_t limit = as_u64(sketch["counter_limit"], "counter_limit");
        if (limit == 0 || limit > 4294967295u) {
            config_error("ERROR: count_min_sketch counter_limit must be from 1 to 4294967295");
        }
        config.sketch_counter_limit = static_cast<std::uint32_t>(limit);
    }
    if (sketch.contains("doorkeeper")) {
        config.sketch_doorkeeper = sketch["doorkeeper"].get<bool>();
    }
}

// A block's optional "admission" member: "priority" (the default),
// "frequency" or "always", for greedy dual blocks only.
Admission block_admission(const json& definition, std::uint64_t index, BlockKind kind) {
    if (!definition.is_object() || !definition.contains("admission")) {
        return Admission::priority;
    }
    const std::string admission = definition["admission"].get<std::string>();
    const std::string block = "ERROR: block " + std::to_string(index);
    if (kind != BlockKind::cost_aware_gd) {
        config_error(block + " has an admission; only cost_aware_gd blocks take one");
    }
    if (admission == "frequency") {
        return Admission::frequency;
    }
    if (admission == "always") {
        return Admission::always;
    }
    if (admission != "priority") {
        config_error(block + " has admission \"" + admission +
                     "\"; expected \"priority\", \"frequency\" or \"always\"");
    }
    return Admission::priority;
}

}  // namespace

PipelineConfig read_pipeline_config(const std::string& path, bool sampled) {
    std::ifstream file = open_config(path);
    if (!file.is_open()) {
        config_error("ERROR: Failed to open config file: " + path);
    }
    json document = parse(file);
    const std::uint64_t block_count = document["blocks"].size();

    PipelineConfig config;
    try {
        json& cache = document["cache"];
        config.num_of_quanta = read_u64(cache, "num_of_quanta");
        if (!is_power_of_two(config.num_of_quanta)) {
            config_error("num_of_quanta is not a power of 2");
        }
        config.capacity = read_u64(cache, "capacity");
        if (!is_power_of_two(config.capacity)) {
            config_error("cache_capacity is not a power of 2");
        }
        std::uint64_t quantum_size = config.capacity / config.num_of_quanta;
        const std::uint64_t sample_rate = read_u64(cache, "sample_rate");
        if (!is_power_of_two(sample_rate)) {
            config_error("sample_rate is not a power of 2");
        }
        // Every block that holds a quantum must take at least one entry, in
        // the shadow too. All three are powers of two, so the quotient is exact.
        if (quantum_size < sample_rate) {
            config_error("ERROR: cache capacity must be at least num_of_quanta * sample_rate");
        }
        config.aging_window = read_u64(cache, "aging_window_multiplier") * config.capacity;
        if (sampled) {
            quantum_size /= sample_rate;
        }
        config.quantum_size = quantum_size;
        config.engine_seed = static_cast<std::uint32_t>(read_u64(cache, "seed"));
        config.sample_size = read_u64(cache, "sample_size");
        config.sketch_error = document["count_min_sketch"]["error"].get<double>();
        check_sketch_error(config.sketch_error);
        config.sketch_probability = document["count_min_sketch"]["probability"].get<double>();
        read_sketch_options(document["count_min_sketch"], config);

        json& blocks = document["blocks"];
        config.blocks.reserve(block_count);
        for (std::uint64_t i = 0; i < block_count; ++i) {
            const json& definition = blocks[i];
            const std::string type = block_member(definition, i, "type").get<std::string>();
            BlockConfig block;
            block.initial_quanta = block_quanta(definition, i);
            if (block.initial_quanta > config.num_of_quanta) {
                config_error("The initial quanta of " + std::to_string(i) + " is not valid");
            }
            if (type == "fifo") {
                block.kind = BlockKind::fifo;
            } else if (type == "alru") {
                block.kind = BlockKind::alru;
            } else if (type == "cost_aware_lfu") {
                block.kind = BlockKind::cost_aware_lfu;
            } else if (type == "cost_aware_gd") {
                block.kind = BlockKind::cost_aware_gd;
            } else {
                config_error("ERROR: Unknown block type: " + type);
            }
            block.admission = block_admission(definition, i, block.kind);
            if (definition.is_object() && definition.contains("least_quanta")) {
                block.least_quanta = as_u64(definition["least_quanta"], "least_quanta");
            }
            config.blocks.push_back(block);
        }
    } catch (const json::exception& error) {
        config_error(std::string("ERROR: Failed to read cache config: ") + error.what());
    }
    return config;
}

ControllerConfig read_controller_config(const std::string& path) {
    std::ifstream file = open_config(path);
    if (!file.is_open()) {
        config_error("Warning: config.json not found");
    }
    ControllerConfig config;
    try {
        json document = parse(file);
        json& cache = document["cache"];
        config.capacity = read_u64(cache, "capacity");
        config.num_of_blocks = read_u64(cache, "num_of_blocks");
        if (config.num_of_blocks <= 1) {
            config_error("num_of_blocks must be 2 or higher");
        }
        if (document["blocks"].size() != config.num_of_blocks) {
            config_error("mismatch between the number of blocks and their definitions");
        }
        std::uint64_t quanta_sum = 0;
        std::uint64_t index = 0;
        for (const json& definition : document["blocks"]) {
            static_cast<void>(block_member(definition, index, "type").get<std::string>());
            quanta_sum += block_quanta(definition, index);
            ++index;
        }
        if (quanta_sum != read_u64(cache, "num_of_quanta")) {
            config_error("the total quanta isn't the same as the num_of_quanta");
        }
        config.seed = read_u64(cache, "seed");
        config.decision_window = read_u64(cache, "decision_window_multiplier") * config.capacity;
        const std::uint64_t sample_rate = read_u64(cache, "sample_rate");
        if (!is_power_of_two(sample_rate)) {
            config_error("the sample_rate must be a power of two");
        }
        config.sample_mask = sample_rate - 1;
        // Optional: files written before it existed weigh against the main cache.
        if (cache.is_object() && cache.contains("decision_baseline")) {
            const std::string baseline = cache["decision_baseline"].get<std::string>();
            if (baseline != "main" && baseline != "shadow") {
                config_error("ERROR: decision_baseline is \"" + baseline + "\"; expected \"main\" or \"shadow\"");
            }
            config.shadow_baseline = baseline == "shadow";
        }
        if (cache.is_object() && cache.contains("decision_margin")) {
            config.decision_margin = cache["decision_margin"].get<double>();
            if (!(config.decision_margin >= 0.0 && config.decision_margin < 1.0)) {
                config_error("ERROR: decision_margin must be from 0 to below 1");
            }
        }
        if (cache.is_object() && cache.contains("cumulative_scores")) {
            config.cumulative_scores = cache["cumulative_scores"].get<bool>();
        }
        if (cache.is_object() && cache.contains("quanta_per_move")) {
            config.quanta_per_move = read_u64(cache, "quanta_per_move");
            if (config.quanta_per_move == 0) {
                config_error("ERROR: quanta_per_move must be at least 1");
            }
        }
        if (cache.is_object() && cache.contains("largest_move")) {
            config.largest_move = read_u64(cache, "largest_move");
            if (config.largest_move < config.quanta_per_move) {
                config_error("ERROR: largest_move must be at least quanta_per_move");
            }
        }
    } catch (const json::exception& error) {
        config_error(std::string("ERROR: Failed to read cache config: ") + error.what());
    }
    return config;
}

}  // namespace quorvane
