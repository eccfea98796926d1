/*
 * Provides an update source that only logs that the build has no feed.
 */
#include "app/UpdateSource.h"

#include "core/Log.h"

namespace telvoria {

void NoUpdateSource::checkForUpdates() { Log::line("Telvoria update: no update feed in this build"); }

}  // namespace telvoria
