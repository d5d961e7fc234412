#pragma once
// Simulated devices for the in-process station tests, each on a pseudo-terminal of its own, quick
// enough that a unit takes milliseconds: 20 ms prompts, cycles and resets, switched on by the port's
// opening. A test changes what it needs through `set`. Stopped when cleared or destroyed.

#include "DeviceSim.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QuickDevices {
public:
    devsim::Device &add(const std::function<void(devsim::Options &)> &set = {})
    {
        using namespace std::chrono_literals;
        devsim::Options o;
        o.promptInterval = 20ms;
        o.cycleDelay = 20ms;
        o.powerOnAtStart = false;
        o.resetOnOpen = true;
        o.resetDelay = 20ms;
        if (set)
            set(o);
        m_devices.push_back(std::make_unique<devsim::Device>(o));
        m_devices.back()->start();
        return *m_devices.back();
    }
    void clear() { m_devices.clear(); }
    static QString portOf(const devsim::Device &d) { return QString::fromStdString(d.slavePath()); }

private:
    std::vector<std::unique_ptr<devsim::Device>> m_devices;
};
