#pragma once
// The port component's transport on a local serial port (QSerialPort).

#include "PortTransport.h"

#include <QSerialPort>

namespace ostra {

class SerialTransport final : public PortTransport {
public:
    SerialTransport();

    void open(const PortTarget &target) override;
    void close() override;
    bool isOpen() const override { return m_serial.isOpen(); }
    qint64 bytesAvailable() override { return m_serial.isOpen() ? m_serial.bytesAvailable() : m_kept.size(); }
    qint64 read(char *data, qint64 count) override;
    void write(const char *data, qint64 count, std::chrono::milliseconds timeout) override;
    bool lowLatency() const override { return m_lowLatency; }

    QSerialPort &port() { return m_serial; }

private:
    void onError(QSerialPort::SerialPortError error);
    [[noreturn]] void openFailed();
    [[noreturn]] void settingsFailed();
    // A failure the serial port object gives by its enum alone.
    [[noreturn]] void failed(const QString &text);
    // The line is gone: closed, with what the port object had taken in kept for reads.
    void closeLost();

    QSerialPort m_serial;
    QString m_device;
    bool m_settingUp = false;
    int m_signalErrno = 0;  // errno as the port's last error signal met it
    bool m_lowLatency = false;
    KeptBytes m_kept;
};

} // namespace ostra
