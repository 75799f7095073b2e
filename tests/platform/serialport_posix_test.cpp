// The serial port layer on a pty: the line it sets, exclusive use, reads that
// end at their time-out with what has come, writes, flushes, and devices that
// are no terminal.
#include "platform/SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// The mapping from number to device is set for this port before each use and cleared afterwards.
constexpr std::uint32_t kPort = 5;

// Gives each test a fresh pseudo-terminal: the port under test opens the slave by its path, while
// the test plays the attached device on the master side.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[256] = {};
        ASSERT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        m_path = name;
        platform::SetSerialPortDevice(kPort, m_path);
    }
    void TearDown() override
    {
        // The mapping lives outside the fixture, so it would outlast the closed pty; an empty path
        // brings back the default device.
        platform::SetSerialPortDevice(kPort, "");
        ::close(m_master);
        ::close(m_slave);
    }
    // Makes one blocking read of up to 256 bytes, so call it only after the port has written
    // something. An error gives an empty string.
    std::string MasterRead()
    {
        char buffer[256];
        ssize_t n = ::read(m_master, buffer, sizeof(buffer));
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    int m_master = -1, m_slave = -1;
    std::string m_path;
};

TEST(SerialPortDevices, DefaultsAndMapping)
{
    // Ports count from 1 and ttyS devices from 0, so port 9 is ttyS8.
    EXPECT_EQ(platform::SerialPortDevice(1), "/dev/ttyS0");
    EXPECT_EQ(platform::SerialPortDevice(9), "/dev/ttyS8");
    platform::SetSerialPortDevice(2, "/tmp/somewhere");
    EXPECT_EQ(platform::SerialPortDevice(2), "/tmp/somewhere");
    platform::SetSerialPortDevice(2, "");
    EXPECT_EQ(platform::SerialPortDevice(2), "/dev/ttyS1");
}

TEST_F(SerialPortTest, OpenSetsARawEightBitLineForOneUser)
{
    CSerialPort port(kPort, 9600);
    EXPECT_FALSE(port.IsOpen());
    ASSERT_EQ(port.Open(), CKR_OK);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.Open(), CKR_DEVICE_ERROR); // already open

    termios line{};
    // Line settings belong to the terminal, not to one descriptor, so the test's own slave
    // descriptor shows what the port has set.
    ASSERT_EQ(tcgetattr(m_slave, &line), 0);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // Each of these would damage binary data: IXON takes 11 and 13 as flow control, and ICRNL
    // turns 0D into 0A.
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));

    // A second object on the same port is refused until the first closes, and then opens without
    // further steps.
    CSerialPort second(kPort, 9600);
    EXPECT_EQ(second.Open(), CKR_DEVICE_ERROR); // in use
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(second.Open(), CKR_OK);
}

TEST_F(SerialPortTest, TransfersAndTimeOuts)
{
    CSerialPort port(kPort, 9600);
    ASSERT_EQ(port.Open(), CKR_OK);

    // Bytes 0A, 0D, 11 and 13 pass unchanged both ways.
    const std::uint8_t out[] = {0x15, 0x0A, 0x0D, 0x11, 0x13, 0x00};
    ASSERT_EQ(port.Write(out, sizeof(out)), CKR_OK);
    EXPECT_EQ(MasterRead(), std::string(reinterpret_cast<const char*>(out), sizeof(out)));
    ASSERT_EQ(::write(m_master, out, sizeof(out)), static_cast<ssize_t>(sizeof(out)));
    std::uint8_t in[16] = {};
    // Read takes the wanted number of bytes in count and leaves the received number there, so it
    // is set again before each read.
    std::size_t count = sizeof(out);
    ASSERT_EQ(port.Read(in, count, 1000), CKR_OK);
    ASSERT_EQ(count, sizeof(out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), count),
              std::string(reinterpret_cast<const char*>(out), sizeof(out)));

    // Fewer bytes than asked: the read ends at its time-out with what came.
    ASSERT_EQ(::write(m_master, "ab", 2), 2);
    count = 10;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(port.Read(in, count, 300), CKR_OK);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count, 2u);
    // The lower bound leaves 20 ms for timer rounding below the 300 asked; the upper one is wide,
    // so that a busy machine does not fail the test.
    EXPECT_GE(spent, std::chrono::milliseconds(280));
    EXPECT_LT(spent, std::chrono::milliseconds(1500));

    // A flush drops what waits to be read.
    ASSERT_EQ(::write(m_master, "old", 3), 3);
    // The bytes need time to reach the slave side; any that arrived after the flush would survive
    // it and be read below.
    usleep(50 * 1000);
    ASSERT_EQ(port.Flush(), CKR_OK);
    count = 3;
    // A time-out with nothing received is still CKR_OK; only the count of 0 tells it apart.
    ASSERT_EQ(port.Read(in, count, 50), CKR_OK);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(port.Write(nullptr, 0), CKR_OK);
    port.Close();
    // On a closed port the read fails and also sets the count to 0, so a caller never takes old
    // buffer content for data.
    count = 1;
    EXPECT_EQ(port.Read(in, count, 10), CKR_DEVICE_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(port.Write(out, 1), CKR_DEVICE_ERROR);
    EXPECT_EQ(port.Flush(), CKR_DEVICE_ERROR);
}

TEST(SerialPortRefusals, NoTerminalNoPort)
{
    std::string file = std::string(SUITE_TEST_TMP_DIR) + "/serialport-regular-file";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fclose(f);
    struct Case {
        const char* what;
        std::string device;
        std::uint32_t baud;
    } cases[] = {
        {"a regular file", file, 9600},
        {"a missing device", std::string(SUITE_TEST_TMP_DIR) + "/no-such-port", 9600},
        {"a device that is no terminal", "/dev/null", 9600},
    };
    // Opening must fail with the same code for each device and leave the port closed, whether the
    // path is missing or merely no terminal.
    for (const Case& c : cases) {
        platform::SetSerialPortDevice(kPort, c.device);
        CSerialPort port(kPort, c.baud);
        EXPECT_EQ(port.Open(), CKR_DEVICE_ERROR) << c.what;
        EXPECT_FALSE(port.IsOpen()) << c.what;
    }
    platform::SetSerialPortDevice(kPort, "");
    std::remove(file.c_str());
    // Port numbers begin at 1, so 0 has no device to open.
    CSerialPort none(0, 9600);
    EXPECT_EQ(none.Open(), CKR_DEVICE_ERROR);
}

} // namespace
