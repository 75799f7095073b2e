// The process's map from COM port numbers to devices, the same on every target.
#include <map>
#include <mutex>

#include "platform/SerialPort.h"

namespace platform {

namespace {

struct DeviceMap {
    std::mutex lock;
    std::map<std::uint32_t, std::string> devices;
};

DeviceMap& TheMap()
{
    static DeviceMap map;
    return map;
}

} // namespace

void SetSerialPortDevice(std::uint32_t port, const std::string& device)
{
    DeviceMap& map = TheMap();
    std::lock_guard<std::mutex> guard(map.lock);
    if (device.empty())
        map.devices.erase(port);
    else
        map.devices[port] = device;
}

std::string SerialPortDevice(std::uint32_t port)
{
    DeviceMap& map = TheMap();
    {
        std::lock_guard<std::mutex> guard(map.lock);
        auto it = map.devices.find(port);
        if (it != map.devices.end())
            return it->second;
    }
    return DefaultSerialPortDevice(port);
}

} // namespace platform
