// libFuzzer target: one whole run on the fuzzer's bytes as the input file:
// load, check and evaluate the rules, print the messages, write the result.
// Any crash, sanitizer report, leak, timeout or memory blow-up is a finding.
// Arithmetic lets a short program count for ever (N=M+1 round a cycle runs
// until 32 bits overflow, billions of rounds): such runs are cut off after a
// bounded amount of work instead of reported as timeouts.
// scripts/fuzz.sh builds and runs it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rules/EvaluationWatch.h"

#include "app/Database.h"
#include "app/LineReader.h"
#include "app/OutputFile.h"

namespace {

struct OverBudget {};

// Ends evaluation, between two rounds, once it has run too many rounds or
// tried too many rows for a fuzzing input.
class Budget final : public EvaluationWatch {
public:
    void roundStarting(std::size_t round) override {
        if (round > kRounds || tried_ > kTried) throw OverBudget{};
    }
    void inserted(std::size_t triedTotal, std::size_t /*addedTotal*/) override { tried_ = triedTotal; }

private:
    static constexpr std::size_t kRounds = 20000;
    static constexpr std::size_t kTried = 20'000'000;
    std::size_t tried_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a descriptor: an in-memory file, reused by every run.
    static const int fd = ::memfd_create("deduce-fuzz-input", MFD_CLOEXEC);
    static std::FILE* const messages = std::fopen("/dev/null", "w");
    if (fd < 0 || messages == nullptr) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        return 0;

    Database database;
    LineReader reader(fd);
    const bool ok = database.load(reader);
    database.diagnostics().print(messages, "fuzz", true);
    if (ok) {
        Budget budget;
        database.watchEvaluation(&budget);
        try {
            // One process speaks to no other rank: evaluate() cannot fail.
            if (!database.evaluate().ok()) std::abort();
        } catch (const OverBudget&) {
            return 0;
        }
        OutputFile output;
        if (output.open("/dev/null").ok()) {
            // Nor can writing: only a rank's exchange fails there.
            if (!database.write(output).ok()) std::abort();
            (void)output.commit();
        }
    }
    return 0;
}
