// A station process cut short in the middle of a unit, for the store's tests: it opens the IDs of
// a counter in the store, reserves one for a unit, says which (and its session), and waits to be
// killed.
//   store_probe URL COUNTER PORT UNIT_UUID

#include "StoreIds.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: store_probe URL COUNTER PORT UNIT_UUID\n");
        return 2;
    }
    QString why;
    const auto target = store::ParseStoreUrl(args[1], &why);
    if (!target) {
        std::fprintf(stderr, "store_probe: %s\n", qPrintable(why));
        return 2;
    }
    auto ids = store::StoreIds::open(*target, args[2], QStringLiteral("probe-station"), QStringLiteral("store_probe"), &why);
    if (!ids) {
        std::fprintf(stderr, "store_probe: %s\n", qPrintable(why));
        return 2;
    }
    const store::Reservation r = ids->reserve(args[3], args[4]);
    if (r.kind != store::Reservation::Kind::Given) {
        std::fprintf(stderr, "store_probe: %s\n", qPrintable(r.why));
        return 1;
    }
    std::printf("session %lld\nreserved %s\n", static_cast<long long>(ids->session()), qPrintable(r.value));
    std::fflush(stdout);
    for (;;)
        QThread::sleep(60);
}
