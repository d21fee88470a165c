// The matcher as the walker calls it, match_path (pattern, path, 0): typical specifications
// against typical paths, and the hostile ones that make plain backtracking exponential,
// with the plain reference matcher beside them until it gives up.
//
// Counters: per_byte is the time of one call divided by the path length; plain_calls is
// the number of calls the plain matcher made for one match.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "select/pattern.h"
#include "tests/pattern/plain_matcher.h"

namespace {

using std::string;

constexpr PathSyntax WIN = PathSyntax::WINDOWS;
constexpr PathSyntax LIN = PathSyntax::LINUX;

// The plain matcher gives up after this many calls for one match (a few seconds).
constexpr long PLAIN_CAP = 200'000'000;

struct Case {
    string pattern;
    std::vector<string> paths;
    PathSyntax syntax;
};

// What a walk meets: the start directory, files that match, files and directories that
// do not, and (for the recursive specification) deeper levels.
Case typical(int which) {
    switch (which) {
        case 0:
            return {"C:\\APPS\\*.EXE",
                    {"C:\\APPS", "C:\\APPS\\SETUP.EXE", "C:\\APPS\\README.TXT", "C:\\APPS\\TOOLS",
                     "C:\\APPS\\Editor.exe", "C:\\APPS\\LIB.DLL"},
                    WIN};
        case 1:
            return {"C:\\APPS\\***.EXE",
                    {"C:\\APPS", "C:\\APPS\\SETUP.EXE", "C:\\APPS\\TOOLS",
                     "C:\\APPS\\TOOLS\\BIN\\UTIL.EXE", "C:\\APPS\\TOOLS\\BIN\\UTIL.DLL",
                     "C:\\APPS\\DOCS\\MANUAL\\CHAPTER1.TXT"},
                    WIN};
        default:
            return {"./*.exe",
                    {".", "./setup.exe", "./README", "./tools", "./Editor.EXE", "./lib.dll"},
                    LIN};
    }
}

const char* typical_name(int which) {
    return which == 0 ? "C:\\APPS\\*.EXE" : which == 1 ? "C:\\APPS\\***.EXE" : "./*.exe";
}

void per_byte(benchmark::State& state, size_t bytes) {
    state.counters["per_byte"] = benchmark::Counter(
        double(bytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Typical(benchmark::State& state) {
    const Case c = typical(int(state.range(0)));
    size_t bytes = 0;
    for (const string& p : c.paths) bytes += p.size();
    for (auto _ : state) {
        for (const string& p : c.paths) {
            benchmark::DoNotOptimize(match_path(c.pattern, p, 0, c.syntax));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * c.paths.size()));
    state.SetLabel(typical_name(int(state.range(0))));
    per_byte(state, bytes);
}

void BM_TypicalPlain(benchmark::State& state) {
    const Case c = typical(int(state.range(0)));
    for (auto _ : state) {
        for (const string& p : c.paths) {
            benchmark::DoNotOptimize(plain::match_path(c.pattern, p, 0, c.syntax));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * c.paths.size()));
    state.SetLabel(typical_name(int(state.range(0))));
}

// n stars separated by 'a' and ending in 'b', against a name of `len` 'a' that cannot match.
Case stars_in_one_level(int stars, int len) {
    string pattern;
    for (int i = 1; i < stars; ++i) pattern += "*a";
    pattern += "*b";
    return {pattern, {string(size_t(len), 'a')}, WIN};
}

// n double stars, each but the last followed by a level "A", the last by "B", against a
// path of `levels` levels named A that cannot match.
Case double_stars(int stars, int levels) {
    string pattern;
    for (int i = 1; i < stars; ++i) pattern += "**A\\";
    pattern += "**B";
    string path = "A";
    for (int i = 1; i < levels; ++i) path += "\\A";
    return {pattern, {path}, WIN};
}

// The largest input: 514 codes (255 "*a", "*b" and four stars) against 4095 bytes, in one
// level or in 2048 levels.
Case largest(int multi_level) {
    string pattern;
    for (int i = 0; i < 255; ++i) pattern += "*a";
    pattern += "*b****";
    string path;
    if (multi_level) {
        path.assign(4095, '/');
        for (size_t i = 0; i < path.size(); i += 2) path[i] = 'a';
    } else {
        path = string(4095, 'a');
    }
    return {pattern, {path}, LIN};
}

void run_remembered(benchmark::State& state, const Case& c) {
    const string& path = c.paths[0];
    int r = 0;
    for (auto _ : state) {
        r = match_path(c.pattern, path, 0, c.syntax);
        benchmark::DoNotOptimize(r);
    }
    state.counters["result"] = r;
    per_byte(state, path.size());
}

void run_plain(benchmark::State& state, const Case& c) {
    const string& path = c.paths[0];
    long calls = 0;
    int r = 0;
    for (auto _ : state) {
        long budget = PLAIN_CAP;
        r = plain::match_path(c.pattern, path, 0, c.syntax, &budget);
        calls = PLAIN_CAP - budget;
        if (budget < 0) {
            state.SkipWithError("plain matcher gave up after 2e8 calls");
            break;
        }
    }
    state.counters["result"] = r;
    state.counters["plain_calls"] = double(calls);
    per_byte(state, path.size());
}

void BM_StarsInOneLevel(benchmark::State& state) {
    run_remembered(state, stars_in_one_level(int(state.range(0)), int(state.range(1))));
}
void BM_StarsInOneLevelPlain(benchmark::State& state) {
    run_plain(state, stars_in_one_level(int(state.range(0)), int(state.range(1))));
}
void BM_DoubleStars(benchmark::State& state) {
    run_remembered(state, double_stars(int(state.range(0)), int(state.range(1))));
}
void BM_DoubleStarsPlain(benchmark::State& state) {
    run_plain(state, double_stars(int(state.range(0)), int(state.range(1))));
}
void BM_Largest(benchmark::State& state) {
    run_remembered(state, largest(int(state.range(0))));
}

}  // namespace

BENCHMARK(BM_Typical)->DenseRange(0, 2);
BENCHMARK(BM_TypicalPlain)->DenseRange(0, 2);
BENCHMARK(BM_StarsInOneLevel)
    ->ArgsProduct({{2, 3, 4, 5, 40}, {255}})
    ->Args({40, 1024})
    ->Args({40, 4095});
BENCHMARK(BM_StarsInOneLevelPlain)->ArgsProduct({{2, 3, 4, 5, 40}, {255}})->Iterations(1);
BENCHMARK(BM_DoubleStars)->ArgsProduct({{2, 4, 6, 8, 10}, {40}});
BENCHMARK(BM_DoubleStarsPlain)->ArgsProduct({{2, 4, 6, 8, 10}, {40}})->Iterations(1);
BENCHMARK(BM_Largest)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
