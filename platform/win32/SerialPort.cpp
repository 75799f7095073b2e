// The serial port over the Win32 communications functions.
#include "platform/SerialPort.h"

#include <windows.h>

namespace platform {

// Port 12 gives \\.\COM12. Port 0 gives an empty string, and Open refuses an empty device name.
std::string DefaultSerialPortDevice(std::uint32_t port)
{
    if (port == 0)
        return {};
    // The device namespace form also names COM10 and above.
    return "\\\\.\\COM" + std::to_string(port);
}

} // namespace platform

namespace {

constexpr DWORD kReadWriteTimeoutMs = 1500;
constexpr DWORD kWriteTimeoutMs = 1000;

HANDLE AsHandle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

CSerialPort::~CSerialPort()
{
    Close();
}

bool CSerialPort::IsOpen() const
{
    // Both -1, which is INVALID_HANDLE_VALUE, and 0 count as closed.
    return AsHandle(m_handle) != INVALID_HANDLE_VALUE && m_handle != 0;
}

CK_RV CSerialPort::Open()
{
    if (IsOpen())
        return CKR_DEVICE_ERROR;
    std::string device = platform::SerialPortDevice(m_port);
    if (device.empty())
        return CKR_DEVICE_ERROR;
    // Share mode 0 keeps the port exclusive while it is open. Without the overlapped flag,
    // ReadFile and WriteFile block until they finish or time out.
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return CKR_DEVICE_ERROR;
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // Only a character device with readable communication settings is accepted, which rules out a
    // disk file. GetCommState also fills the fields that are not set below.
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
        CloseHandle(h);
        return CKR_DEVICE_ERROR;
    }
    dcb.BaudRate = m_baud;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(h, &dcb)) {
        CloseHandle(h);
        return CKR_DEVICE_ERROR;
    }
    // The handle is stored only once the port is configured, so a failed Open leaves the object
    // closed.
    m_handle = reinterpret_cast<std::intptr_t>(h);
    return CKR_OK;
}

void CSerialPort::Close()
{
    if (!IsOpen())
        return;
    CloseHandle(AsHandle(m_handle));
    // Resetting the handle makes a second Close, such as the one in the destructor, do nothing.
    m_handle = -1;
}

// On entry count is the number of bytes wanted, on return the number received. Running out of time
// is not an error: with 10 wanted and 4 received in time, the result is CKR_OK and count is 4, so
// callers must check count.
CK_RV CSerialPort::Read(std::uint8_t* buffer, std::size_t& count, std::uint32_t timeoutMs)
{
    std::size_t wanted = count;
    count = 0;
    if (!IsOpen())
        return CKR_DEVICE_ERROR;
    if (!buffer && wanted > 0)
        return CKR_DEVICE_ERROR;
    HANDLE h = AsHandle(m_handle);
    ULONGLONG start = GetTickCount64();
    while (count < wanted) {
        // Each read waits for what is left of the time-out since the start.
        ULONGLONG spent = GetTickCount64() - start;
        COMMTIMEOUTS timeouts{};
        if (spent >= timeoutMs) {
            // All zeros would wait for ever: no time left returns what is there.
            timeouts.ReadIntervalTimeout = MAXDWORD;
        } else {
            timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs - spent);
        }
        timeouts.WriteTotalTimeoutConstant = kReadWriteTimeoutMs;
        if (!SetCommTimeouts(h, &timeouts))
            return CKR_DEVICE_ERROR;
        DWORD got = 0;
        DWORD ask = static_cast<DWORD>(wanted - count);
        if (!ReadFile(h, buffer + count, ask, &got, nullptr))
            return CKR_DEVICE_ERROR;
        count += got;
        // Once the time is used up, the pass with the immediate time-outs has fetched what was
        // already buffered, and the loop ends. The second test saves that extra pass when nothing
        // arrived.
        if (spent >= timeoutMs || (got == 0 && GetTickCount64() - start >= timeoutMs))
            break;
    }
    return CKR_OK;
}

CK_RV CSerialPort::Write(const std::uint8_t* buffer, std::size_t count)
{
    if (!IsOpen())
        return CKR_DEVICE_ERROR;
    if (count == 0)
        return CKR_OK;
    if (!buffer)
        return CKR_DEVICE_ERROR;
    HANDLE h = AsHandle(m_handle);
    COMMTIMEOUTS timeouts{};
    // Starting from the current values keeps the read time-outs; only the write side changes.
    GetCommTimeouts(h, &timeouts);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    if (!SetCommTimeouts(h, &timeouts))
        return CKR_DEVICE_ERROR;
    DWORD written = 0;
    // A write that times out can succeed with fewer bytes, so the written count is compared too.
    if (!WriteFile(h, buffer, static_cast<DWORD>(count), &written, nullptr) || written != count)
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CSerialPort::Flush()
{
    if (!IsOpen())
        return CKR_DEVICE_ERROR;
    // Ends pending transfers and discards the driver's input and output buffers, so stale bytes do
    // not show up in the next Read.
    PurgeComm(AsHandle(m_handle), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    return CKR_OK;
}
