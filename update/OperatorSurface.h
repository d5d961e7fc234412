#pragma once
// What the update controller needs from whoever shows it to a person: the window, the terminal
// tool, or a test's recorder.

#include <QString>

namespace ostra {

class IOperatorSurface {
public:
    virtual ~IOperatorSurface() = default;
    virtual QString PortNumberText() = 0;
    // The port to open and to name in the status: "COM" and the number typed, unless the surface
    // was given the port otherwise (a device path is opened and named as it stands).
    virtual QString PortName() { return QLatin1String("COM") + PortNumberText(); }
    virtual QString FilePath() = 0;
    virtual void SetStatus(const QString &text) = 0;
    // Returns when the person has acknowledged it (at once where nobody is asked).
    virtual void ShowNotice(const QString &text) = 0;
    virtual void SetConnectEnabled(bool enabled) = 0;
    virtual void SetBrowseEnabled(bool enabled) = 0;
};

} // namespace ostra
