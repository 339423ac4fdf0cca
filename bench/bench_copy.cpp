// Copy throughput: CopyFileToPath against a bare loop of the same design and against the
// system's own CopyFileA, measured side by side on the same files in one run, and
// against the bare loop plus the path calls (expansion, directory test) that the routine's design makes.
//
//   bench_copy.exe [directory] [-v]      (default: the current directory; -v: every repetition)
//
// For each size the source is written once, every method copies it once untimed (warm cache,
// and a check that the copy is right), then each repetition times every method copy by
// copy in a rotating order, so drift (writeback, other load) touches all of them alike. Small
// files are copied several times per sample so that a sample holds enough work for the clock.
// Each timed copy makes a new file (the target is deleted untimed before it). Reported: the
// median sample of each method as MiB/s, and the median of the per-repetition ratios.
#include "BenchUtil.h"
#include "install/FmxUtils.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using bench::Median;
using bench::Now;

namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

// The reference: what the copy routine must cost at most. Same flags, one 8192-byte buffer,
// one ReadFile and one WriteFile per block, nothing else.
bool ReferenceCopy(const char* source, const char* target)
{
    static char buffer[8192];
    HANDLE in = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return false;
    HANDLE out = CreateFileA(target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        CloseHandle(in);
        return false;
    }
    bool ok = true;
    DWORD read = 0;
    do {
        if (!ReadFile(in, buffer, sizeof buffer, &read, nullptr)) {
            ok = false;
            break;
        }
        DWORD written = 0;
        if (read > 0 && (!WriteFile(out, buffer, read, &written, nullptr) || written != read)) {
            ok = false;
            break;
        }
    } while (read == sizeof buffer);
    CloseHandle(out);
    CloseHandle(in);
    return ok;
}

// The reference plus the two path calls that the routine's design makes before it opens anything:
// expanding the destination and asking whether it is a directory. The routine against this one
// shows what our code adds beyond the design's own file-system calls.
bool DesignReferenceCopy(const char* source, const char* target)
{
    char full[MAX_PATH];
    if (GetFullPathNameA(target, MAX_PATH, full, nullptr) == 0)
        return false;
    const DWORD attributes = GetFileAttributesA(full);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;   // the benchmark never copies into a folder
    return ReferenceCopy(source, full);
}

bool RoutineCopy(const char* source, const char* target)
{
    try {
        CopyFileToPath(source, target);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "CopyFileToPath: %s\n", e.what());
        return false;
    }
}

bool SystemCopy(const char* source, const char* target)
{
    return CopyFileA(source, target, FALSE) != FALSE;
}

struct Method {
    const char* name;
    bool (*copy)(const char*, const char*);
    std::string target;
};

// Pseudo-random content (xorshift), so nothing in the path can shortcut zeros or repeats.
bool WriteSource(const std::string& path, std::uint64_t size)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    std::vector<std::uint64_t> block(MiB / 8);
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(MiB, size - done));
        DWORD written = 0;
        ok = WriteFile(h, block.data(), chunk, &written, nullptr) && written == chunk;
        done += chunk;
    }
    CloseHandle(h);
    return ok;
}

bool SameContent(const std::string& a, const std::string& b)
{
    HANDLE ha = CreateFileA(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE hb = CreateFileA(b.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    bool same = ha != INVALID_HANDLE_VALUE && hb != INVALID_HANDLE_VALUE;
    std::vector<char> ba(MiB), bb(MiB);
    while (same) {
        DWORD ra = 0, rb = 0;
        same = ReadFile(ha, ba.data(), MiB, &ra, nullptr) && ReadFile(hb, bb.data(), MiB, &rb, nullptr) && ra == rb &&
               std::equal(ba.begin(), ba.begin() + ra, bb.begin());
        if (ra == 0)
            break;
    }
    if (ha != INVALID_HANDLE_VALUE)
        CloseHandle(ha);
    if (hb != INVALID_HANDLE_VALUE)
        CloseHandle(hb);
    return same;
}

std::string SizeName(std::uint64_t size)
{
    char text[32];
    if (size >= MiB)
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(size / MiB));
    else
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(size / KiB));
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool verbose = argc > 2 && std::string(argv[2]) == "-v";
    std::string dir = argc > 1 ? argv[1] : ".";
    if (dir.back() != '\\' && dir.back() != '/')
        dir += '\\';
    char full[MAX_PATH];
    if (GetFullPathNameA(dir.c_str(), MAX_PATH, full, nullptr) == 0)
        return 2;
    dir = full;

    const std::string source = dir + "bench_source.bin";
    Method methods[] = {
        {"CopyFileToPath", RoutineCopy, dir + "bench_routine.bin"},
        {"reference", ReferenceCopy, dir + "bench_reference.bin"},
        {"CopyFileA", SystemCopy, dir + "bench_system.bin"},
        {"reference+path calls", DesignReferenceCopy, dir + "bench_design.bin"},
    };
    constexpr int methodCount = 4;
    const std::uint64_t sizes[] = {64 * KiB, 1 * MiB, 16 * MiB, 256 * MiB};

    std::printf("Copy throughput in %s, warm cache: one untimed copy per method first, then\n"
                "repetitions of interleaved copies in rotating order, each to a new file.\n"
                "MiB/s = data / median sample time; ratios = median of the per-repetition ratios.\n\n",
                dir.c_str());
    std::printf("%-8s %5s %6s %15s %12s %12s %12s %10s %10s %10s  %s\n", "size", "reps", "copies", "CopyFileToPath",
                "reference", "CopyFileA", "ref+paths", "CFTP/ref", "CFA/ref", "CFTP/r+p", "target CFTP/ref >= 0.95");

    bool allMet = true, allOk = true;
    for (const std::uint64_t size : sizes) {
        if (!WriteSource(source, size)) {
            std::fprintf(stderr, "cannot write %s (error %lu)\n", source.c_str(), GetLastError());
            return 2;
        }
        // Enough copies per sample for about 64 MiB of data. A multiple of four repetitions, so
        // that each method comes at each place of the order equally often.
        const int copies = static_cast<int>(std::max<std::uint64_t>(1, 64 * MiB / size));
        const int repetitions = 16;

        for (Method& m : methods) {
            if (!m.copy(source.c_str(), m.target.c_str()) || !SameContent(source, m.target)) {
                std::fprintf(stderr, "%s: the warm-up copy of %s is wrong\n", m.name, SizeName(size).c_str());
                allOk = false;
            }
        }

        std::vector<double> seconds[methodCount], ratioRoutine, ratioSystem, ratioDesign;
        for (int rep = 0; rep < repetitions; ++rep) {
            double sample[methodCount] = {};
            for (int c = 0; c < copies; ++c) {
                for (int k = 0; k < methodCount; ++k) {
                    Method& m = methods[(rep + c + k) % methodCount];
                    // Untimed: every timed copy makes a new file, as an installation does, and
                    // no copy pays for truncating (or waiting on the writeback of) an earlier one.
                    DeleteFileA(m.target.c_str());
                    const double start = Now();
                    allOk = m.copy(source.c_str(), m.target.c_str()) && allOk;
                    sample[&m - methods] += Now() - start;
                }
            }
            for (int i = 0; i < methodCount; ++i)
                seconds[i].push_back(sample[i]);
            // Throughput ratio = reference time / method time.
            ratioRoutine.push_back(sample[1] / sample[0]);
            ratioSystem.push_back(sample[1] / sample[2]);
            ratioDesign.push_back(sample[3] / sample[0]);
            if (verbose)
                std::printf("  %s repetition %2d: %9.3f %9.3f %9.3f ms  CFTP/ref %.3f\n", SizeName(size).c_str(), rep,
                            sample[0] * 1000, sample[1] * 1000, sample[2] * 1000, ratioRoutine.back());
        }

        double rate[methodCount];
        for (int i = 0; i < methodCount; ++i)
            rate[i] = static_cast<double>(size) * copies / MiB / Median(seconds[i]);
        const double routine = Median(ratioRoutine), system = Median(ratioSystem), design = Median(ratioDesign);
        const bool met = routine >= 0.95;
        allMet = allMet && met;
        std::printf("%-8s %5d %6d %15.0f %12.0f %12.0f %12.0f %10.3f %10.3f %10.3f  %s\n", SizeName(size).c_str(),
                    repetitions, copies, rate[0], rate[1], rate[2], rate[3], routine, system, design,
                    met ? "met" : "NOT met");
        std::fflush(stdout);
    }

    DeleteFileA(source.c_str());
    for (Method& m : methods)
        DeleteFileA(m.target.c_str());

    std::printf("\nCopyFileToPath >= 0.95 x reference at every size: %s\n", allMet ? "target met" : "target NOT met");
    if (!allOk) {
        std::printf("Some copies failed: the figures above are not valid.\n");
        return 1;
    }
    return 0;
}
