#pragma once
#include "Platform/Bluetooth/BleCentral.h"

namespace brintovale {

// The entry points of the Bluetooth module (Qt Bluetooth). The objects it makes are
// its own code: the module stays loaded for the rest of the run.
struct BluetoothModuleApi {
    // Changes with any change to this table or to the interfaces it returns.
    static constexpr int kVersion = 1;
    int version;
    std::unique_ptr<BleCentral> (*makeCentral)(const QUuid &peer, const QString &serviceUuid, const QString &writeUuid,
                                               const QString &notifyUuid);
    std::unique_ptr<BleScanner> (*makeScanner)();
    bool (*isBonded)(const QUuid &peer);
};

} // namespace brintovale

// The one symbol the module exports.
#define BRINTOVALE_BLUETOOTH_MODULE_ENTRY "brintovale_bluetooth_module"
extern "C" const brintovale::BluetoothModuleApi *brintovale_bluetooth_module();
