// Runs a fuzz target without the fuzzing engine: every file of the given corpus folders, then a
// number of seeded random inputs, so that the regular suite (and its sanitizer build) replays it.

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char **argv)
{
    long random = 0;
    long count = 0;
    // The alphabet leans on the bytes that matter to the protocol and the line rules; a target
    // gives its own (--alphabet, in hex).
    QByteArray alphabet = QByteArray::fromHex("3f2131061113003a0d0a1a41304620");
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--random") && i + 1 < argc) {
            random = std::atol(argv[++i]);
            continue;
        }
        if (arg == QLatin1String("--alphabet") && i + 1 < argc) {
            alphabet = QByteArray::fromHex(argv[++i]);
            if (alphabet.isEmpty())
                return 2;
            continue;
        }
        QDirIterator it(arg, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly))
                return 2;
            const QByteArray bytes = f.readAll();
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()));
            ++count;
        }
    }
    std::mt19937 rng(20261215);
    for (long i = 0; i < random; ++i) {
        std::vector<std::uint8_t> input(rng() % 300);
        for (auto &b : input)
            b = (rng() % 4) ? std::uint8_t(alphabet[qsizetype(rng() % std::uint32_t(alphabet.size()))]) : std::uint8_t(rng());
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++count;
    }
    std::printf("%ld inputs passed\n", count);
    return 0;
}
