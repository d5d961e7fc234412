/*
 * Turns the facts of a stop into what is said and returned for it. StopText() picks the sentence
 * by f.stop, ResultOf() maps the same value to a FlashResult, and ExitCodeOf() takes that result's
 * exit class from the table behind InfoOf(). The functions keep no state, so the words are only as
 * right as the StopFacts the caller filled in for that stop. FrameText() and SecondsText() give
 * places and times one form throughout.
 */
#include "RunTexts.h"

#include "Results.h"
#include "ShellCommand.h"

namespace flash {

namespace {

// Starts in lower case and ends with a full stop, because it closes a longer sentence: nothing may
// be put after it.
const QString PartlyWritten = QStringLiteral("the device was left partly written and must be updated again.");

// The command is free text and may hold a "%1" of its own. It is therefore filled in last, or
// together with the others in one arg() call, so that no later arg() replaces something inside it.
QString CommandText(const StopFacts &f)
{
    switch (f.commandEnd) {
    // A command that succeeded has no words: the result is an empty string.
    case ResetCommand::End::Done:
        break;
    case ResetCommand::End::NotFound:
        return QStringLiteral("the reset command was not found (the shell's exit status %1): %2").arg(f.commandCode).arg(f.command);
    case ResetCommand::End::CannotRun:
        return QStringLiteral("the reset command cannot be run (the shell's exit status %1): %2").arg(f.commandCode).arg(f.command);
    case ResetCommand::End::Failed:
        return QStringLiteral("the reset command failed with exit status %1: %2").arg(f.commandCode).arg(f.command);
    case ResetCommand::End::Signalled:
        return QStringLiteral("the reset command was ended by signal %1: %2").arg(f.commandCode).arg(f.command);
    case ResetCommand::End::CannotStart:
        return QStringLiteral("the reset command cannot be started (%1: %2): %3")
            .arg(QLatin1String(ostra::ShellCommand::Name), f.commandReason, f.command);
    case ResetCommand::End::TimedOut:
        return QStringLiteral("the reset command did not end within %1 and was killed: %2")
            .arg(SecondsText(f.limit), f.command);
    }
    return {};
}

} // namespace

QString StopText(const StopFacts &f)
{
    switch (f.stop) {
    case Stop::Refused:
        return QStringLiteral("The device refused %1 %2 times in a row: %3")
            .arg(FrameText(f.place))
            .arg(f.count)
            .arg(PartlyWritten);
    case Stop::NoAnswer:
        return QStringLiteral("No answer from the device within %1 of the port opening: check that it is on this "
                              "port, and reset it when asked.")
            .arg(SecondsText(f.limit));
    case Stop::NoBootMode:
        return QStringLiteral("The device answered but did not enter bootloader mode within %1 of the port opening "
                              "(no \"!\" received).")
            .arg(SecondsText(f.limit));
    case Stop::FrameTimeout:
        return QStringLiteral("No answer from the device for %1 to %2: %3")
            .arg(SecondsText(f.limit), FrameText(f.place), PartlyWritten);
    case Stop::InterruptedTransfer:
        return QStringLiteral("Interrupted at %1: %2").arg(FrameText(f.place), PartlyWritten);
    case Stop::InterruptedBeforeTransfer:
        return QStringLiteral("Interrupted before the transfer began: no record was sent.");
    case Stop::InterruptedNextDevice:
        return QStringLiteral("Interrupted while waiting for the next device.");
    case Stop::InterruptedPortGone:
        return QStringLiteral("Interrupted while waiting for the port to come back: no record was sent.");
    // A line of 0 stands for an unknown one and shows as "?". The plural follows the number: "1
    // frame", but "0 frames".
    case Stop::TooLong:
        return QStringLiteral("line %1 is longer than %2 (%3 characters); the transfer stopped after %4 frame%5, and "
                              "%6")
            .arg(f.line ? QString::number(f.line) : QStringLiteral("?"))
            .arg(f.repacked ? QLatin1String("any record") : QLatin1String("a frame holds"))
            .arg(f.maxLine)
            .arg(f.place.frame)
            .arg(f.place.frame == 1 ? "" : "s")
            .arg(PartlyWritten);
    // The counts are the plainer proof of a change, so they are used when the total is known and
    // differs from what was sent: 120 and 118 give "120 records then, 118 sent". With equal
    // counts, or a total of 0, only the digest is left to tell.
    case Stop::FileChanged: {
        const QString how = f.place.frames > 0 && f.place.frame != f.place.frames
            ? QStringLiteral("%1 %2 then, %3 sent")
                  .arg(f.place.frames)
                  .arg(f.repacked ? QLatin1String("repacked frames") : QLatin1String("records"))
                  .arg(f.place.frame)
            : QStringLiteral("its SHA-256 then was %1").arg(f.sha256);
        // Both go in by one call, so a "%2" in the file's name stays as it is.
        return QStringLiteral("%1 changed after it was checked (%2); the device must be updated again.")
            .arg(f.file, how);
    }
    // The reason is joined on rather than passed through arg(), and stands alone when no transfer
    // had begun, as the device was not written to then.
    case Stop::FileError:
        return f.what
            + (f.transferBegan ? QStringLiteral(" at %1: %2").arg(FrameText(f.place), PartlyWritten) : QString());
    case Stop::LinkLost: {
        QString text = f.transferBegan
            ? QStringLiteral("link lost at %1: %2: %3. The device was left partly written and must be updated again.")
                  .arg(FrameText(f.place), f.device, f.reason)
            : QStringLiteral("link lost while waiting for the device: %1: %2").arg(f.device, f.reason);
        // Advice goes on a line of its own, and no empty line is left when there is none.
        if (!f.advice.isEmpty())
            text += QLatin1Char('\n') + f.advice;
        return text;
    }
    case Stop::NotBack:
        return QStringLiteral("%1 did not come back within %2 of the port opening").arg(f.device, SecondsText(f.limit));
    case Stop::CountReached:
        return QStringLiteral("%1 device%2 updated, %3 failed")
            .arg(f.updated)
            .arg(f.updated == 1 ? "" : "s")
            .arg(f.failed);
    case Stop::ResetCommand:
        return CommandText(f);
    }
    return {};
}

// A stop that is not listed falls to false without notice, so a new one has to be considered here
// as well as in StopText() and ResultOf().
bool OwnRemark(Stop stop)
{
    switch (stop) {
    case Stop::TooLong:
    case Stop::FileChanged:
    case Stop::FileError:
    case Stop::LinkLost:
    case Stop::NotBack:
    case Stop::ResetCommand:
        return true;
    default:
        return false;
    }
}

// Several stops share a result: a device that never reached the transfer is a ResetTimeout
// whichever way it failed to, while silence during the transfer is a Timeout.
FlashResult ResultOf(const StopFacts &f)
{
    switch (f.stop) {
    case Stop::Refused: return FlashResult::Refused;
    case Stop::NoAnswer:
    case Stop::NoBootMode:
    case Stop::NotBack: return FlashResult::ResetTimeout;
    case Stop::FrameTimeout: return FlashResult::Timeout;
    case Stop::InterruptedTransfer:
    case Stop::InterruptedBeforeTransfer:
    case Stop::InterruptedNextDevice:
    case Stop::InterruptedPortGone: return FlashResult::Interrupted;
    case Stop::TooLong: return FlashResult::TooLong;
    case Stop::FileChanged:
    case Stop::FileError: return FlashResult::FileError;
    case Stop::LinkLost: return FlashResult::PortError;
    case Stop::CountReached: return FlashResult::Updated;
    case Stop::ResetCommand:
        // Every end but TimedOut gives ResetFailed, Done included, so this stop fits only a
        // command that did not succeed.
        return f.commandEnd == ResetCommand::End::TimedOut ? FlashResult::ResetCommandTimeout : FlashResult::ResetFailed;
    }
    return FlashResult::Updated;
}

// An interrupt's code is ExitSignalBase plus the signal's number, so signal 2 gives the base plus
// 2; f.signal is ignored for other results.
int ExitCodeOf(const StopFacts &f)
{
    const FlashResult result = ResultOf(f);
    return InfoOf(result).exit + (result == FlashResult::Interrupted ? f.signal : 0);
}

// A limit of zero or less means waiting without end, and the bracketed part is left out.
QString PortGoneText(const QString &device, std::chrono::milliseconds limit)
{
    const QString until = limit.count() > 0
        ? QStringLiteral(" (until %1 after the port first opened)").arg(SecondsText(limit))
        : QString();
    return QStringLiteral("%1 has gone, as a device whose USB port is part of it does when switched off; waiting for "
                          "it to come back%2")
        .arg(device, until);
}

QString PortBackText(const QString &device) { return QStringLiteral("%1 is back").arg(device); }

QString PortAwaitedText(const QString &device, std::chrono::milliseconds limit)
{
    const QString forHow = limit.count() > 0 ? QStringLiteral(" (for %1)").arg(SecondsText(limit)) : QString();
    return QStringLiteral("%1 cannot be opened now; waiting for it to come back%2").arg(device, forHow);
}

QString FrameText(const Place &place)
{
    QString text = QStringLiteral("frame %1").arg(place.frame);
    if (place.frames > 0)
        text += QStringLiteral(" of %1").arg(place.frames);
    return text + QStringLiteral(" (line %1)").arg(place.line);
}

QString SecondsText(std::chrono::milliseconds ms)
{
    return QString::number(double(ms.count()) / 1000.0) + QStringLiteral(" s");
}

} // namespace flash
