#include "Velmora/app/MainQueueShutdown.h"

#include <QCoreApplication>

namespace velmora {

void dropPendingMainQueueWork()
{
    // Qt deletes removed events after unlocking; each round drops what the last one posted
    // (a closing socket posts its state change once).
    for (int round = 0; round < 4; ++round) QCoreApplication::removePostedEvents(nullptr);
}

} // namespace velmora
