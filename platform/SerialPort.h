// The serial port: COM ports with 8 data bits, no parity, one stop bit, no
// flow control, DTR and RTS on, and a time-out per transfer.
//
// COM port n is the device that configuration maps it to, or by default the
// system's own: "\\.\COMn" on Windows, /dev/ttyS(n-1) on Linux.  A mapped
// device must be a terminal (a pty in tests); nothing else is opened as a port.
//
// Results are CK_RV: 0, or 0x30 (CKR_DEVICE_ERROR) for every fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkcs11.h"

namespace platform {

// Maps COM port `port` to `device` (an empty device restores the default).
void SetSerialPortDevice(std::uint32_t port, const std::string& device);
// The device that COM port `port` opens.
std::string SerialPortDevice(std::uint32_t port);
// The system's own device for COM port `port`.
std::string DefaultSerialPortDevice(std::uint32_t port);

} // namespace platform

class CSerialPort {
public:
    CSerialPort(std::uint32_t port, std::uint32_t baud) : m_port(port), m_baud(baud) {}
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Opens the port for this process alone and sets its line: 0x30 when it is
    // open already, missing, in use or no terminal.
    virtual CK_RV Open();
    virtual void Close();
    // Reads up to `count` bytes, waiting at most `timeoutMs` from the start;
    // `count` returns the bytes received (possibly fewer).  0x30 when closed or
    // when the read fails.
    virtual CK_RV Read(std::uint8_t* buffer, std::size_t& count, std::uint32_t timeoutMs);
    // Writes all `count` bytes within 1000 ms; a short write is 0x30.
    virtual CK_RV Write(const std::uint8_t* buffer, std::size_t count);
    // Drops what waits in the port's buffers, both ways.
    virtual CK_RV Flush();

    bool IsOpen() const;
    std::uint32_t Port() const { return m_port; }
    std::uint32_t Baud() const { return m_baud; }

private:
    std::uint32_t m_port = 0;
    std::uint32_t m_baud = 0;
    std::intptr_t m_handle = -1; // file descriptor or HANDLE; -1 when closed
};
