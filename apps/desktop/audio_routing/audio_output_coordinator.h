#pragma once

#include "audio_routing/audio_output_ports.h"

#include <QObject>
#include <QString>

#include <memory>

class AudioOutputDeviceMonitor;

// The policy between the two audio outputs and the operator: after every device list refresh it
// checks the saved ON AIR and PFL devices, falls back to the system default for ON AIR when
// allowed, tells the operator once what is missing or broken, and carries each PFL switch-on
// through a device check and, when PFL would play on the ON AIR device, through a yes/no
// question. GUI thread only.
class AudioOutputCoordinator : public QObject {
    Q_OBJECT

public:
    // The situation in which a PFL request was judged.
    struct PflRoute {
        QString pflId;
        QString programId;
        QString appliedProgramId;
        QString defaultId;
        friend bool operator==(const PflRoute&, const PflRoute&) = default;
    };

    // The ports are not owned and must outlive the coordinator. The device monitor runs the lister
    // of `programDirectory` (empty: the running program's directory) at once and then only on
    // demand.
    AudioOutputCoordinator(tavrin::EditPflPort* edit, tavrin::ProgramAudioOutputPort* program,
                           tavrin::AudioOutputMessagePort* messages, QObject* parent = nullptr,
                           const QString& programDirectory = QString());
    ~AudioOutputCoordinator() override;

    AudioOutputDeviceMonitor* deviceMonitor() const;

    void requestShutdown();
    bool shutdownComplete() const;

public Q_SLOTS:
    // Applies both saved selections to the players and checks them.
    void applySavedSettings();
    // The settings dialog saved a new choice.
    void programOutputSelectionChanged(const QString& id);
    void pflOutputSelectionChanged(const QString& id);
    // The operator's PFL switch.
    void requestPfl(bool on);
    // Re-reads the device list; the main controller connects the playlist model's media
    // availability check here.
    void checkAudioOutputs();
    // One device list refresh ended.
    void audioOutputsRefreshed(bool success);

Q_SIGNALS:
    // The coordinator itself changed a saved selection (the ON AIR fallback).
    void savedAudioOutputsChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
