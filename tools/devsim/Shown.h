#pragma once
// What the device shows to other threads. Its thread writes it under `lock`; callers read it
// through Device.

#include "DeviceSim.h"
#include "Image.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace devsim {

struct Shown {
    mutable std::mutex lock;
    std::condition_variable doneCv;
    Summary summary;                        // the unit's counts as last published
    Image image;                            // read by the device's thread without the lock
    std::vector<std::uint32_t> turnaround;  // µs, this unit
    std::vector<std::uint8_t> host;         // every byte the host sent since start()
    std::string slave;                      // the port's path, the last one while unplugged
    bool unplugged = true;
};

} // namespace devsim
