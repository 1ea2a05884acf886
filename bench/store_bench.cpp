// The scanner and the copier on a mailbox in the page cache, against the
// stream reading one byte at a time that they replaced.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/bulk.h"
#include "platform/file.h"
#include "store/listing.h"
#include "store/scan.h"

namespace {

constexpr size_t MAILBOX_BYTES = 64u << 20;

// A mailbox of messages of about 64 KiB, lines of 20 to 100 bytes.
const std::string& mailbox_path()
{
    static std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/mdmail-bench-mailbox";
        std::FILE* f = std::fopen(p.c_str(), "wb");
        unsigned seed = 1;
        size_t written = 0;
        std::string line;
        for (int n = 0; written < MAILBOX_BYTES; n++) {
            std::string head = "From user" + std::to_string(n) +
                               "@example.org Mon Jan  1 00:00:00 2024\nSubject: " +
                               std::to_string(n) + "\n\n";
            std::fwrite(head.data(), 1, head.size(), f);
            written += head.size();
            for (size_t body = 0; body < 64 * 1024; body += line.size()) {
                seed = seed * 1103515245u + 12345u;
                line.assign(20 + (seed >> 16) % 80, 'x');
                line.back() = '\n';
                std::fwrite(line.data(), 1, line.size(), f);
            }
            written += 64 * 1024;
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

int64_t file_bytes(const dos_file& f)
{
    file_facts facts;
    dos_file_facts(f, facts);
    return facts.size;
}

mailbox_index index;

void BM_IndexScanner(benchmark::State& state)
{
    dos_file f;
    dos_open(f, mailbox_path().c_str(), "rb");
    for (auto _ : state) {
        index_mailbox(f, 0, index);
        benchmark::DoNotOptimize(index.count);
    }
    state.SetBytesProcessed(state.iterations() * file_bytes(f));
    dos_close(f);
}
BENCHMARK(BM_IndexScanner)->Unit(benchmark::kMillisecond);

// The index as it was read before the scanner: a piece at a time through
// the stream.
void BM_IndexStreamPieces(benchmark::State& state)
{
    dos_file f;
    dos_open(f, mailbox_path().c_str(), "rb");
    char line[SCAN_LIMIT + 1];
    for (auto _ : state) {
        dos_seek(f, 0);
        int count = 0;
        size_t n;
        while ((n = dos_read_piece(f, line, SCAN_LIMIT)) > 0)
            count += is_separator(line, n);
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(state.iterations() * file_bytes(f));
    dos_close(f);
}
BENCHMARK(BM_IndexStreamPieces)->Unit(benchmark::kMillisecond);

// The display's reading: pieces of 157 bytes.
void BM_ScannerPieces157(benchmark::State& state)
{
    static mail_scanner scanner;
    dos_file f;
    dos_open(f, mailbox_path().c_str(), "rb");
    for (auto _ : state) {
        scanner.start(f, 0);
        mail_piece p;
        size_t pieces = 0;
        while (scanner.next_piece(LIST_LIMIT, p))
            pieces++;
        benchmark::DoNotOptimize(pieces);
    }
    state.SetBytesProcessed(state.iterations() * file_bytes(f));
    dos_close(f);
}
BENCHMARK(BM_ScannerPieces157)->Unit(benchmark::kMillisecond);

// A range copy of the whole mailbox; argument 1: the buffer copy, as where
// the kernel refuses.
void BM_CopyRange(benchmark::State& state)
{
    dos_file from, to;
    dos_open(from, mailbox_path().c_str(), "rb");
    std::string target = mailbox_path() + ".copy";
    dos_open(to, target.c_str(), "w+b");
    refuse_range_copy(state.range(0) ? EXDEV : 0);
    for (auto _ : state) {
        dos_truncate(to, 0);
        benchmark::DoNotOptimize(copy_range(from, 0, to, 0, file_bytes(from)));
    }
    refuse_range_copy(0);
    state.SetBytesProcessed(state.iterations() * file_bytes(from));
    dos_close(from);
    dos_close(to);
    std::remove(target.c_str());
}
BENCHMARK(BM_CopyRange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
