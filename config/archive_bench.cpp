// Cost of storing and loading a configuration-sized image: a root holding
// many child records, texts and values.
#include "config/archive_test_classes.h"
#include "config/file_image.h"

#include <benchmark/benchmark.h>

namespace {

// One argument scales the whole image: with 100 children, each list and the map get 100 entries.
// The map keys are the loop index, so no pair replaces another.
CToyLists MakeLists(int children)
{
    CToyLists lists;
    for (int i = 0; i < children; ++i) {
        lists.m_children.push_back(std::make_unique<CToyChild>());
        lists.m_children.back()->m_nValue = static_cast<uint32_t>(i);
        lists.m_texts.push_back("session " + std::to_string(i));
        lists.m_items.emplace_back().m_strText = "item text of moderate length";
        lists.m_values.push_back(static_cast<uint32_t>(i));
        lists.m_map[static_cast<uint32_t>(i)] = 2;
    }
    lists.m_record.resize(8);
    return lists;
}

void BM_StoreImage(benchmark::State& state)
{
    const CToyLists lists = MakeLists(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        auto image = kvn::StoreConfigImage(lists);
        // The size is noted inside the loop because the image is destroyed at the end of each
        // pass.
        bytes = image.size();
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LoadImage(benchmark::State& state)
{
    const auto image = kvn::StoreConfigImage(MakeLists(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        // The loader gets a fresh copy on each pass, so nothing it does to the bytes can reach the
        // next one. The copying is part of the measured time.
        auto copy = image;
        auto root = kvn::LoadConfigImage(copy, RuntimeClassOf<CToyLists>(), ToyRegistry());
        benchmark::DoNotOptimize(root.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}

} // namespace

BENCHMARK(BM_StoreImage)->Arg(100)->Arg(10000);
BENCHMARK(BM_LoadImage)->Arg(100)->Arg(10000);
BENCHMARK_MAIN();
