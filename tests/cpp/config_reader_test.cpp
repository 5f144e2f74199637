/*
 * Runs the pipeline and controller readings on files written to the temporary directory. Tests
 * mostly take the valid example document, change a few members through an edit function, write it
 * out and read it back. Faults that end the process run in death tests, which match the exit
 * status and the error line, while errors thrown for malformed files are caught in the test
 * itself. The remaining tests compare the values read, and the pipelines built from them, with
 * worked numbers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "sampled/cache/pipeline_cache.hpp"
#include "sampled/config/config_reader.hpp"

namespace quorvane {
namespace {

using nlohmann::json;

// Passes the checks of both readings, so an edit brings in only its own fault: the initial quanta
// 2 + 8 + 6 make the 16 of num_of_quanta, there are 3 definitions for num_of_blocks 3, and 1024 /
// 16 = 64 entries per quantum is not below the sample rate of 16.
const char* const kExample = R"({
  "cache": {
    "capacity": 1024, "num_of_quanta": 16, "num_of_blocks": 3, "sample_rate": 16, "seed": 7,
    "decision_window_multiplier": 2, "aging_window_multiplier": 4, "sample_size": 16
  },
  "blocks": [
    { "type": "fifo", "initial_quanta": 2 },
    { "type": "alru", "initial_quanta": 8 },
    { "type": "cost_aware_lfu", "initial_quanta": 6 }
  ],
  "count_min_sketch": { "error": 0.01, "probability": 0.99 }
})";

// Owns one file path per test. Each write replaces the file's content, so a test that needs two
// documents has to finish reading the first before it writes the second.
class ConfigFile : public ::testing::Test {
protected:
    // Removing a file that was never written is not an error, so a test need not call write.
    ~ConfigFile() override { std::filesystem::remove(path_); }

    // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
    // the file closed before the caller opens it. The result refers to path_ itself: a reference
    // kept from an earlier write names the newer content after the next one.
    const std::string& write(const std::string& text) {
        std::ofstream(path_) << text;
        return path_;
    }
    const std::string& write(const json& document) { return write(document.dump()); }

    // The example document with one change made by `edit`.
    static json example(const std::function<void(json&)>& edit = [](json&) {}) {
        // Parsed anew on each call, so edits do not carry over from one document to the next.
        json document = json::parse(kExample);
        edit(document);
        return document;
    }

    // The process id and the test name keep tests that run at the same time from sharing a file.
    // The name can be read here because the framework creates the fixture while its test is
    // current.
    const std::string path_ = (std::filesystem::temp_directory_path() /
                               ("quorvane_config_" + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json"))
                                  .string();
};

// The three readings a cache makes, in the order it makes them.
void read_as_a_cache_does(const std::string& path) {
    // The order decides which line is reported when several readings would object. A sample_rate
    // of 3 fails in the first reading with the pipeline's wording, and the controller's own check
    // of it is not reached.
    read_pipeline_config(path, false);
    read_pipeline_config(path, true);
    read_controller_config(path);
}

// A regular expression matching exactly `line` and its newline.
std::string exactly(const std::string& line) {
    // The anchors make the match cover the whole error output. Without them, extra text before or
    // after the line would pass.
    std::string pattern = "^";
    for (char c : line) {
        // Library messages are full of characters that mean something in a pattern:
        // "[json.exception" has to become "\[json\.exception" to match literally.
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "\n$";
}

// The prefix the readers put before a JSON library message, and before some of their own.
const std::string kReadError = "ERROR: Failed to read cache config: ";
// Must stay below kReadError: both are initialized in order of definition, and this one is built
// from the other. A case appends the name of the type found, such as "null".
const std::string kNeedsNumber = kReadError + "[json.exception.type_error.302] type must be number, but is ";

// One row of the fault table: `what` labels a failure, `edit` breaks the example, and `line` is
// the exact error line without its newline.
struct BadDocument {
    const char* what;
    std::function<void(json&)> edit;
    std::string line;
};

TEST_F(ConfigFile, EachFaultEndsTheProcessWithItsLine) {
    // Some rows rest on conversions. A num_of_blocks of -1 wraps to 2^64 - 1, so it passes the
    // lower limit and fails against the 3 definitions. Missing blocks count as 0, which the
    // pipeline reading accepts, so the controller reports the mismatch. A seed of -1.5 is a
    // fraction not above -1, so it is refused where the integer -1 would wrap.
    const std::vector<BadDocument> cases = {
        {"null document", [](json& d) { d = nullptr; }, kNeedsNumber + "null"},
        {"empty object", [](json& d) { d = json::object(); }, kNeedsNumber + "null"},
        {"num_of_quanta 0", [](json& d) { d["cache"]["num_of_quanta"] = 0; }, "num_of_quanta is not a power of 2"},
        {"capacity 1000", [](json& d) { d["cache"]["capacity"] = 1000; }, "cache_capacity is not a power of 2"},
        {"sample_rate 0", [](json& d) { d["cache"]["sample_rate"] = 0; }, "sample_rate is not a power of 2"},
        {"sample_rate 3", [](json& d) { d["cache"]["sample_rate"] = 3; }, "sample_rate is not a power of 2"},
        {"capacity as a string", [](json& d) { d["cache"]["capacity"] = "1024"; }, kNeedsNumber + "string"},
        {"capacity true", [](json& d) { d["cache"]["capacity"] = true; }, kNeedsNumber + "boolean"},
        {"cache a string", [](json& d) { d["cache"] = "big"; },
         kReadError + "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
        {"one block", [](json& d) {
             // One block holding all 16 quanta keeps the document consistent, which leaves the
             // lower limit on blocks as the only check to fail.
             d["cache"]["num_of_blocks"] = 1;
             d["blocks"] = json::array({{{"type", "fifo"}, {"initial_quanta", 16}}});
         }, "num_of_blocks must be 2 or higher"},
        {"num_of_blocks -1", [](json& d) { d["cache"]["num_of_blocks"] = -1; },
         "mismatch between the number of blocks and their definitions"},
        {"blocks missing", [](json& d) { d.erase("blocks"); },
         "mismatch between the number of blocks and their definitions"},
        {"blocks an object", [](json& d) { d["blocks"] = {{"a", 1}}; },
         kReadError + "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object"},
        {"block not an object", [](json& d) { d["blocks"][1] = 5; },
         kReadError + "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
        {"type not a string", [](json& d) { d["blocks"][0]["type"] = 3; },
         kReadError + "[json.exception.type_error.302] type must be string, but is number"},
        {"initial_quanta 17", [](json& d) { d["blocks"][1]["initial_quanta"] = 17; }, "The initial quanta of 1 is not valid"},
        {"type FIFO", [](json& d) { d["blocks"][2]["type"] = "FIFO"; }, "ERROR: Unknown block type: FIFO"},
        {"both block faults", [](json& d) {
             // Two faults in one block pin the order of checks: the quanta range is tested before
             // the type name, so the quanta line is the one reported.
             d["blocks"][2]["type"] = "FIFO";
             d["blocks"][2]["initial_quanta"] = 17;
         }, "The initial quanta of 2 is not valid"},
        {"quanta 2 8 8", [](json& d) { d["blocks"][2]["initial_quanta"] = 8; },
         "the total quanta isn't the same as the num_of_quanta"},
        {"quanta sum tested before decision window", [](json& d) {
             // The quanta now add up to 18 instead of 16. The sum is compared before the decision
             // window is read, so the missing multiplier goes unreported.
             d["blocks"][2]["initial_quanta"] = 8;
             d["cache"].erase("decision_window_multiplier");
         }, "the total quanta isn't the same as the num_of_quanta"},
        {"decision window missing", [](json& d) { d["cache"].erase("decision_window_multiplier"); }, kNeedsNumber + "null"},
        {"sketch missing", [](json& d) {
             d.erase("count_min_sketch");
             // With no cost-aware block left, the sketch section is still required.
             d["blocks"][2]["type"] = "alru";
         }, kNeedsNumber + "null"},
        {"block without type", [](json& d) { d["blocks"][1].erase("type"); },
         kReadError + "block 1 has no \"type\""},
        {"block without initial_quanta", [](json& d) { d["blocks"][0].erase("initial_quanta"); },
         kReadError + "block 0 has no \"initial_quanta\""},
        {"capacity below quanta times sample rate", [](json& d) { d["cache"]["capacity"] = 128; },
         "ERROR: cache capacity must be at least num_of_quanta * sample_rate"},
        {"more quanta than capacity", [](json& d) {
             // 1024 / 2048 truncates to 0, which is below even the smallest legal sample rate, 1.
             d["cache"]["num_of_quanta"] = 2048;
             d["cache"]["sample_rate"] = 1;
         }, "ERROR: cache capacity must be at least num_of_quanta * sample_rate"},
        {"capacity out of range", [](json& d) { d["cache"]["capacity"] = 1e30; },
         kReadError + "capacity must be a number from 0 to 18446744073709551615"},
        {"negative fraction", [](json& d) { d["cache"]["seed"] = -1.5; },
         kReadError + "seed must be a number from 0 to 18446744073709551615"},
        {"counter_limit 0", [](json& d) { d["count_min_sketch"]["counter_limit"] = 0; },
         "ERROR: count_min_sketch counter_limit must be from 1 to 4294967295"},
        {"counter_limit 2^32", [](json& d) { d["count_min_sketch"]["counter_limit"] = 4294967296ull; },
         "ERROR: count_min_sketch counter_limit must be from 1 to 4294967295"},
        {"doorkeeper a string", [](json& d) { d["count_min_sketch"]["doorkeeper"] = "yes"; },
         kReadError + "[json.exception.type_error.302] type must be boolean, but is string"},
        {"admission of a FIFO block", [](json& d) { d["blocks"][0]["admission"] = "frequency"; },
         "ERROR: block 0 has an admission; only cost_aware_gd blocks take one"},
        {"admission unknown", [](json& d) {
             // Only cost_aware_gd blocks accept an admission. Without this change the block's kind
             // would be reported instead of the unknown word.
             d["blocks"][2]["type"] = "cost_aware_gd";
             d["blocks"][2]["admission"] = "fast";
         }, "ERROR: block 2 has admission \"fast\"; expected \"priority\", \"frequency\" or \"always\""},
        {"decision_baseline unknown", [](json& d) { d["cache"]["decision_baseline"] = "best"; },
         "ERROR: decision_baseline is \"best\"; expected \"main\" or \"shadow\""},
        {"largest_move 0", [](json& d) { d["cache"]["largest_move"] = 0; },
         "ERROR: largest_move must be at least quanta_per_move"},
        {"quanta_per_move 0", [](json& d) { d["cache"]["quanta_per_move"] = 0; },
         "ERROR: quanta_per_move must be at least 1"},
        {"largest_move below quanta_per_move", [](json& d) {
             // quanta_per_move is read first, so largest_move is held against the 4 from this
             // file, and 2 falls short.
             d["cache"]["quanta_per_move"] = 4;
             d["cache"]["largest_move"] = 2;
         }, "ERROR: largest_move must be at least quanta_per_move"},
        {"decision_margin 1", [](json& d) { d["cache"]["decision_margin"] = 1.0; },
         "ERROR: decision_margin must be from 0 to below 1"},
        {"cumulative_scores 1", [](json& d) { d["cache"]["cumulative_scores"] = 1; },
         kReadError + "[json.exception.type_error.302] type must be boolean, but is number"},
    };
    for (const BadDocument& c : cases) {
        const std::string& path = write(example(c.edit));
        // The readings run in a child process, so their exit does not end the test run. That exit
        // also skips the fixture's destructor, which leaves the file in place for the parent.
        EXPECT_EXIT(read_as_a_cache_does(path), ::testing::ExitedWithCode(1), exactly(c.line)) << c.what;
    }
}

TEST_F(ConfigFile, SketchErrorMustGiveAWidthThatFits) {
    // 0 and -1 fail the sign test. 1e-12 is positive but gives a width of 2e12, far above the
    // 32-bit limit. NaN and infinity cannot be tried this way, since dump() writes them as null.
    for (const double error : {0.0, -1.0, 1e-12}) {
        const std::string& path = write(example([error](json& d) { d["count_min_sketch"]["error"] = error; }));
        EXPECT_EXIT(read_pipeline_config(path, false), ::testing::ExitedWithCode(1),
                    exactly("ERROR: count_min_sketch error must be a finite number not below 2 / 4294967295"))
            << error;
    }
}

TEST_F(ConfigFile, MissingFileIsReportedByEachReading) {
    // A name that no write creates, so opening it fails.
    const std::string path = path_ + ".absent";
    EXPECT_EXIT(read_pipeline_config(path, false), ::testing::ExitedWithCode(1),
                exactly("ERROR: Failed to open config file: " + path));
    // This reading has its own wording and does not name the path.
    EXPECT_EXIT(read_controller_config(path), ::testing::ExitedWithCode(1), exactly("Warning: config.json not found"));
}

TEST_F(ConfigFile, ControllerTestsTheSampleRateItself) {
    // Called directly, because in the cache's order the pipeline reading would report this first.
    // 12 is not zero, but 12 & 11 is 8, so it is not a power of two.
    const std::string& path = write(example([](json& d) { d["cache"]["sample_rate"] = 12; }));
    EXPECT_EXIT(read_controller_config(path), ::testing::ExitedWithCode(1),
                exactly("the sample_rate must be a power of two"));
}

// The pipeline reading parses the file and takes the block count before its try block, so these
// errors reach the caller as exceptions. The controller reading parses inside its try block and
// would end the process instead.
TEST_F(ConfigFile, MalformedJsonAndNonObjectDocumentsThrow) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Whole messages are compared, so they depend on the JSON library's wording. The first two
    // fail in parsing; "{} // note" shows that comments are refused. The last two are valid JSON
    // and fail at the lookup of "blocks".
    const Case cases[] = {
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"},
        {"{} // note", "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing "
                       "value - invalid literal; last read: '{} /'; expected end of input"},
        {"[]", "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"42", "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
    };
    for (const Case& c : cases) {
        const std::string& path = write(std::string(c.text));
        try {
            read_pipeline_config(path, false);
            // Reached only when the reading returns normally.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const json::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // A trailing comma, and a second value after the first. Only the exception type is checked
    // here.
    for (const char* text : {"{\"cache\": {},}", "{} {}"}) {
        EXPECT_THROW(read_pipeline_config(write(std::string(text)), false), json::parse_error) << text;
    }
}

TEST_F(ConfigFile, ExampleBuildsTheWorkedValues) {
    const std::string& path = write(std::string(kExample));
    const PipelineCache main_pipeline(path);
    // `true` selects the sampled reading of the same file, which divides the quantum size by the
    // sample rate.
    const PipelineCache shadow(true, path);
    const ControllerConfig controller = read_controller_config(path);

    EXPECT_EQ(main_pipeline.capacity(), 1024u);
    // The capacity is kept undivided in the shadow, although its blocks hold only 8 + 32 + 24 = 64
    // entries together.
    EXPECT_EQ(shadow.capacity(), 1024u);
    // 1024 / 16 quanta = 64 entries, and in the shadow 64 / 16 = 4.
    EXPECT_EQ(main_pipeline.quantum_size(), 64u);
    EXPECT_EQ(shadow.quantum_size(), 4u);
    // Initial quanta times quantum size: 2, 8 and 6 times 64, then the same counts times 4.
    const std::uint64_t main_capacities[] = {128, 512, 384};
    const std::uint64_t shadow_capacities[] = {8, 32, 24};
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(main_pipeline.block(i).capacity(), main_capacities[i]);
        EXPECT_EQ(shadow.block(i).capacity(), shadow_capacities[i]);
        EXPECT_EQ(shadow.block(i).size(), 0u);
    }
    EXPECT_EQ(main_pipeline.describe(), "FIFO: 2, ALRU: 8, CostAwareLFU: 6\n");
    // The multiplier 4 times the capacity 1024, for the shadow too: the sample rate does not
    // shorten the window.
    EXPECT_EQ(main_pipeline.aging_window(), 4096u);
    EXPECT_EQ(shadow.aging_window(), 4096u);
    // 2 / 0.01 = 200, the same quotient the reader checks against the 32-bit limit.
    EXPECT_EQ(main_pipeline.sketch().width(), 200u);
    EXPECT_EQ(main_pipeline.sketch().depth(), 7u);
    EXPECT_EQ(controller.capacity, 1024u);
    EXPECT_EQ(controller.num_of_blocks, 3u);
    EXPECT_EQ(controller.seed, 7u);
    // The multiplier 2 times the capacity 1024.
    EXPECT_EQ(controller.decision_window, 2048u);
    // One less than the sample rate of 16, which sets the low four bits.
    EXPECT_EQ(controller.sample_mask, 15u);
}

// Only the type changes, so the third block keeps its 6 quanta under the other policy.
TEST_F(ConfigFile, GreedyDualBlockType) {
    const PipelineCache pipeline(write(example([](json& d) { d["blocks"][2]["type"] = "cost_aware_gd"; })));
    EXPECT_EQ(pipeline.describe(), "FIFO: 2, ALRU: 8, CostAwareGD: 6\n");
}

TEST_F(ConfigFile, OptionsOfTheFrequencyFilterAndTheAdaptation) {
    // The example has none of the optional members, so this part checks the defaults.
    const json plain = example();
    const PipelineConfig defaults = read_pipeline_config(write(plain), false);
    EXPECT_EQ(defaults.sketch_counter_limit, 0u);
    EXPECT_FALSE(defaults.sketch_doorkeeper);
    // path_ still holds the plain document here; the next write replaces it.
    EXPECT_FALSE(read_controller_config(path_).shadow_baseline);
    EXPECT_EQ(read_controller_config(path_).largest_move, 1u);

    const std::string& path = write(example([](json& d) {
        // Needed for the admission below, which other block types refuse.
        d["blocks"][2]["type"] = "cost_aware_gd";
        d["blocks"][2]["admission"] = "frequency";
        d["count_min_sketch"]["counter_limit"] = 15;
        d["count_min_sketch"]["doorkeeper"] = true;
        d["cache"]["decision_baseline"] = "shadow";
        d["cache"]["quanta_per_move"] = 2;
        d["cache"]["largest_move"] = 8;
        d["cache"]["decision_margin"] = 0.01;
        d["cache"]["cumulative_scores"] = true;
        d["blocks"][0]["least_quanta"] = 1;
    }));
    const PipelineConfig config = read_pipeline_config(path, false);
    EXPECT_EQ(config.blocks[2].admission, Admission::frequency);
    // This block names no admission and gets the default.
    EXPECT_EQ(config.blocks[1].admission, Admission::priority);
    EXPECT_EQ(config.sketch_counter_limit, 15u);
    EXPECT_TRUE(config.sketch_doorkeeper);
    EXPECT_TRUE(read_controller_config(path).shadow_baseline);
    const ControllerConfig controller = read_controller_config(path);
    EXPECT_EQ(controller.quanta_per_move, 2u);
    EXPECT_EQ(controller.largest_move, 8u);
    EXPECT_EQ(controller.decision_margin, 0.01);
    EXPECT_TRUE(controller.cumulative_scores);
    EXPECT_EQ(config.blocks[0].least_quanta, 1u);
    // The adaptation keeps the least quanta; moves into the block still work.
    PipelineCache pipeline(path);
    EXPECT_TRUE(pipeline.can_move_quantum(0, false));
    // Takes block 0 from 2 quanta to 1, its least_quanta. From then on it may not give, but it may
    // still receive.
    pipeline.move_quantum(0, 1);
    EXPECT_FALSE(pipeline.can_move_quantum(0, false));
    EXPECT_TRUE(pipeline.can_move_quantum(0, true));
}

TEST_F(ConfigFile, ValuesReadByTheLibrarysRules) {
    const std::string& path = write(example([](json& d) {
        // Written as a fraction, so it takes the floating-point path and converts to 1024.
        d["cache"]["capacity"] = 1024.0;
        // Truncated to 2, not rounded to 3.
        d["cache"]["sample_size"] = 2.9;
        // A negative integer wraps to 2^64 - 1. The engine seed keeps the low 32 bits of that, and
        // the controller keeps all 64.
        d["cache"]["seed"] = -1;
        // Members the readers do not look up are ignored, both here and at the top level.
        d["cache"]["extra"] = {1, 2};
        d["blocks"][0]["initial_quanta"] = 0;
        // Makes up for the emptied first block: 0 + 10 + 6 is still 16, so the controller reading
        // passes.
        d["blocks"][1]["initial_quanta"] = 10;
        d["ignored"] = true;
    }));
    const PipelineConfig config = read_pipeline_config(path, false);
    EXPECT_EQ(config.capacity, 1024u);
    EXPECT_EQ(config.sample_size, 2u);
    EXPECT_EQ(config.engine_seed, 0xFFFFFFFFu);
    EXPECT_EQ(config.blocks[0].initial_quanta, 0u);
    EXPECT_EQ(read_controller_config(path).seed, 18446744073709551615ull);
    PipelineCache pipeline(path);
    EXPECT_EQ(pipeline.block(0).capacity(), 0u);
    // A block without quanta has no capacity, yet its ring has 1024 slots, as many as the whole
    // cache has entries.
    EXPECT_EQ(pipeline.block(0).storage().ring_size(), 1024u);
}

TEST_F(ConfigFile, HighSeedBitsDoNotChangeThePipeline) {
    // Two cost-aware blocks: their victims depend on the engines and the
    // sketch, not on the clock.
    const auto with_seed = [this](std::uint64_t seed) {
        // The config is returned by value, so the second call may overwrite the file without
        // touching the first result.
        return read_pipeline_config(write(example([seed](json& d) {
                                        d["cache"]["seed"] = seed;
                                        d["blocks"][1]["type"] = "cost_aware_lfu";
                                    })),
                                    false);
    };
    PipelineCache low(with_seed(7));
    // 2^40 + 7 has the same low 32 bits as 7, and the pipeline reading keeps only those.
    PipelineCache high(with_seed((1ull << 40) + 7));
    // The example's probability of 0.99 gives a sketch of 7 rows.
    for (std::uint32_t row = 0; row < 7; ++row) {
        EXPECT_EQ(low.sketch().row_seed(row), high.sketch().row_seed(row));
    }
    for (std::uint64_t key = 0; key < 3000; ++key) {
        // 7919 % 1500 is 419, which shares no factor with 1500, so each 1500 steps put every key
        // from 0 to 1499 once. That is more keys than the capacity of 1024, so entries have to be
        // evicted. Costs run from 1 to 13.
        low.put(key * 7919 % 1500, 1.0 + static_cast<double>(key % 13), 1);
        high.put(key * 7919 % 1500, 1.0 + static_cast<double>(key % 13), 1);
        // ASSERT_ stops at the first difference, since once the two pipelines diverge the later
        // comparisons say nothing new.
        ASSERT_EQ(low.has_evicted(), high.has_evicted());
        if (low.has_evicted()) {
            ASSERT_EQ(low.pop_evicted().key, high.pop_evicted().key);
        }
    }
}

}  // namespace
}  // namespace quorvane
