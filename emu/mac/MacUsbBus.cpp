// The emulated IOKit registry, its USB user-client plug-ins, CoreFoundation's
// UUIDs and the Mach clock, over the device model.

#include "MacUsbBus.h"
#include "PipeQueue.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace emu::mac
{

namespace
{

// A completion waiting in an event source for a run loop to deliver it.
struct Completion
{
    IOAsyncCallback1 callback;
    void* refcon;
    // Made by post from the way the transfer ended; kIOReturnUnderrun is possible here although
    // resultOf never gives it.
    IOReturn result;
    // The count CFRunLoopRunInMode hands to the callback as its last argument, cast to a pointer.
    UInt32 bytes;
    // Weak, so a completion nobody collects does not keep the device and its worker thread alive;
    // endTransfer finds nothing to do when the device has gone first.
    std::weak_ptr<PluggedDevice> device; // whose transfer under way it ends
};

// What a CFRunLoopSourceRef stands for: an interface's async event source.
struct EventSource
{
    // The first reference belongs to the interface object that makes the source in
    // createEventSource. CFRelease deletes the source when the count reaches 0.
    unsigned references = 1;
    // Filled by post in the order the transfers ended, and emptied as a whole, by
    // CFRunLoopRunInMode or by the last CFRelease.
    std::deque<Completion> ready;
    // A pair of loop and mode stands here at most once, so one CFRunLoopRemoveSource undoes
    // repeated adds.
    std::vector<std::pair<CFRunLoopRef, CFStringRef>> addedTo;

    bool isAddedTo (CFRunLoopRef loop, CFStringRef mode) const
    {
        // Modes are compared by address, not by text. That works for constant strings because
        // __CFStringMakeConstantString returns one address for equal texts.
        return std::find (addedTo.begin(), addedTo.end(), std::make_pair (loop, mode)) != addedTo.end();
    }
};

// Every event source and the run loops' wake-ups share one lock. It is taken
// after a device's lock where both are held, never before.
struct RunLoops
{
    std::mutex mutex;
    // Signalled by post and CFRunLoopAddSource. All waiting loops share it, so it takes
    // notify_all: each loop that wakes looks through its own sources again.
    std::condition_variable changed;
    // The live sources. A pointer a caller passes in is looked up here before it is dereferenced,
    // which is how CFRelease and liveSource recognise a released one.
    std::set<EventSource*> sources;
};

RunLoops& runLoops()
{
    static RunLoops instance;
    return instance;
}

// An asynchronous transfer queued on a pipe of the model's interface.
struct AsyncTransfer
{
    // Compared by address only, in release, to find the transfers of an object that is going away.
    const void* owner; // the interface object that submitted it
    bool in;
    // The caller's own memory, not a copy. The worker reads or fills it later, so it has to stay
    // valid until the transfer has ended or been dropped.
    uint8_t* buffer;
    UInt32 size;
    IOAsyncCallback1 callback;
    void* refcon;
    // Not a counted reference. It stays good because the interface object holds one, and closing
    // or releasing the object takes its transfers off the queues before that reference goes.
    EventSource* source;
    std::weak_ptr<PluggedDevice> device;
    bool underrunWhenShort; // DeviceOptions::shortReadsUnderrun
};

using PipeQueue = emu::PipeQueue<AsyncTransfer>;

// The result a completion carries for each way a transfer ends.
IOReturn resultOf (emu::PipeEnd end)
{
    // Failed leaves the switch and shares the return below it, so there is a result on every path.
    switch (end)
    {
        case emu::PipeEnd::Done: return kIOReturnSuccess;
        case emu::PipeEnd::Aborted: return kIOReturnAborted;
        case emu::PipeEnd::Stalled: return kIOUSBPipeStalled;
        case emu::PipeEnd::Failed: break;
    }
    return kIOReturnNoDevice;
}

// Puts the completions of what ended into their event sources.
void post (std::vector<PipeQueue::Ended> ended)
{
    // The worker posts after each queue it serves, mostly with nothing ended. Returning here keeps
    // those rounds from taking the shared lock and waking every run loop.
    if (ended.empty())
        return;
    auto& loops = runLoops();
    {
        // Callers hold the device's lock at this point, which is the permitted order of the two.
        const std::lock_guard<std::mutex> lock (loops.mutex);
        for (const auto& [transfer, end, bytes] : ended)
        {
            // Only a read that ended well can underrun. With the option set, 10 bytes for a read
            // of 64 give kIOReturnUnderrun and a count of 10; 64 bytes give kIOReturnSuccess.
            const bool underrun = end == emu::PipeEnd::Done && transfer.in && transfer.underrunWhenShort
                                  && bytes < transfer.size;
            transfer.source->ready.push_back ({ transfer.callback, transfer.refcon,
                                                underrun ? kIOReturnUnderrun : resultOf (end), (UInt32) bytes,
                                                transfer.device });
        }
    }
    // One wake-up for the whole batch, after the lock is let go, so that a woken loop can take it
    // at once.
    loops.changed.notify_all();
}

} // namespace

struct PluggedDevice::State
{
    // The model is moved into its member first and the mutex reference is then taken from that
    // member. This relies on model being declared before mutex, as members are initialised in
    // order of declaration.
    explicit State (std::shared_ptr<DeviceModel> modelToServe)
        : model (std::move (modelToServe)), mutex (model->getLock())
    {
    }

    std::shared_ptr<DeviceModel> model;
    DeviceOptions options;
    // makeState puts the interfaces of options.interfacesBefore first. rpcIndex depends on this
    // order, and open has one entry for each element here.
    std::vector<InterfaceShape> interfaces; // the model's own last
    std::vector<std::string> strings;       // by string index; empty: none
    // The configuration descriptor as the device sends it, and the value of
    // the configuration set (0: none, the interfaces do not exist).
    std::vector<uint8_t> configurationDescriptor;
    uint8_t configuration = 0;

    // The model's own lock, so that whoever reads the model under it also waits
    // for the device's side of the bus.
    std::mutex& mutex;
    // Shared by the worker and by synchronous reads and writes, which wait for different things.
    // Hence notify_all for every signal, and each waiter tests the state again after waking.
    std::condition_variable changed;
    // Cleared by unplug. The model can also report itself unplugged, which is why listed looks at
    // both.
    bool plugged = true;
    // Says that some object has the interface open; ComObject::open says whether it is that
    // object. interfaceOpen and closeInterface change the two together under the lock.
    std::vector<bool> open;             // per interface
    bool deviceOpen = false;            // through one device interface
    // A count, not a flag: a synchronous transfer notes the number before it waits and gives up
    // once it differs. One abort thus ends all waiters on the pipe, later transfers are
    // unaffected, and nothing has to be reset.
    std::map<uint8_t, unsigned> aborts; // per pipe of the model's interface

    // The asynchronous transfers queued per pipe, in order, and the thread
    // that takes them to the model. A failed transfer returns what its pipe
    // has queued behind it, aborted (emu/PipeQueue.h).
    std::map<uint8_t, PipeQueue> queued;
    // One tally for all pipes: queueOf gives it to each queue, and endTransfer reports to it when
    // a completion has been taken back.
    emu::TransfersUnderWay underWay;
    // Started by the first accepted queueTransfer, so a device used only synchronously has no
    // thread.
    std::thread worker;
    bool stopping = false;

    ~State()
    {
        // Without an asynchronous transfer there was no thread, and joining one that never started
        // would throw.
        if (worker.joinable())
        {
            {
                // Set under the lock, so the worker cannot find the flag false and then miss the
                // notification before it sleeps. The lock is let go before the join because the
                // worker needs it to come out of its wait.
                const std::lock_guard<std::mutex> lock (mutex);
                stopping = true;
            }
            changed.notify_all();
            worker.join();
        }
    }

    PipeQueue& queueOf (uint8_t pipe)
    {
        // Makes the queue on the first use of a pipe and returns the same one afterwards, with
        // whatever it holds. The caller has the device's lock.
        return queued.try_emplace (pipe, emu::AfterFailure::returnQueueAborted, underWay).first->second;
    }

    // Returns every transfer queued on the pipes aborted, in order.
    void abortQueued()
    {
        for (auto& [pipe, queue] : queued)
        {
            // False leaves a stalled pipe stalled on the host's side; only abortPipeQueue can ask
            // for that to be cleared.
            queue.abort (false);
            post (queue.takeEnded());
        }
    }

    // The device side of the asynchronous transfers: each pipe's transfers in
    // their order, a read only once the model has something to send; a write
    // the device stopped answering in stays, and the pipe's queue behind it,
    // until it is aborted or the device is unplugged.
    void serve()
    {
        // Held throughout except while waiting in waitForChange, so no pipe can be added to queued
        // during the loop over it.
        std::unique_lock<std::mutex> lock (mutex);
        while (! stopping)
        {
            // A round that ended something is followed by another without a wait, since a write
            // can give the model something to send. With a read on pipe 1 and a write on pipe 2,
            // the read is tried first and stays; the write then goes through, and the next round
            // finds the reply for pipe 1.
            bool progressed = false;
            for (auto& [pipe, queue] : queued)
            {
                if (queue.isEmpty())
                    continue;
                // Once the device is gone its model is no longer asked; the queue ends what it
                // holds, and the completions are posted below like any others.
                if (! plugged)
                    queue.deviceWent();
                else
                    queue.serve ([this] (AsyncTransfer& transfer, unsigned) {
                        return emu::tryAtModel (*model, transfer.in, transfer.buffer, transfer.size);
                    });
                auto ended = queue.takeEnded();
                progressed = progressed || ! ended.empty();
                // Posted pipe by pipe, still under the device's lock, so the completions of one
                // pipe reach their source in the order they ended.
                post (std::move (ended));
            }
            if (progressed)
                changed.notify_all(); // a synchronous read may now find its reply
            else
                waitForChange (lock);
        }
    }

    // Until something changes, or a reply the model holds back falls due.
    void waitForChange (std::unique_lock<std::mutex>& lock)
    {
        // A held reply falls due by time alone, with no notification to announce it, so the wait
        // must end by then. Without one, only a change of state can help and the wait has no
        // limit.
        if (model->isReplyHeld())
            changed.wait_until (lock, model->getReplyDue());
        else
            changed.wait (lock);
    }

    // Relies on the model's interface being last and the list not being empty; makeState sees to
    // both.
    size_t rpcIndex() const { return interfaces.size() - 1; }
    const UsbIdentity& identity() const { return model->getDescription().usb; }
    // To be called with the device's lock held, since unplug can change the answer at any moment.
    bool listed() const { return plugged && ! model->isUnplugged(); }
};

PluggedDevice::PluggedDevice (std::unique_ptr<State> s) : state (std::move (s))
{
}
// Has to be defined where State is complete, because the unique_ptr deletes it here. That runs
// ~State, which stops and joins the worker.
PluggedDevice::~PluggedDevice() = default;

void PluggedDevice::withModel (const std::function<void (DeviceModel&)>& fn)
{
    // The function runs under the device's lock, which is not recursive: calling isPlugged or
    // another locking method from inside it would deadlock. Until it returns, the worker and other
    // callers stand still.
    const std::lock_guard<std::mutex> lock (state->mutex);
    fn (*state->model);
}

const std::shared_ptr<DeviceModel>& PluggedDevice::getModel() const
{
    return state->model;
}

void PluggedDevice::unplug()
{
    {
        // Both marks change under one lock, so no one sees a device that is half gone. The
        // notification afterwards lets the worker end what is queued and lets a waiting readPipe
        // or writePipe return kIOReturnNoDevice.
        const std::lock_guard<std::mutex> lock (state->mutex);
        state->plugged = false;
        state->model->unplug();
    }
    state->changed.notify_all();
}

bool PluggedDevice::isPlugged() const
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    return state->listed();
}

bool PluggedDevice::isInterfaceOpen() const
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    // Looks at the model's interface only; those from options.interfacesBefore do not count.
    return state->open[state->rpcIndex()];
}

bool PluggedDevice::isDeviceOpen() const
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    return state->deviceOpen;
}

uint8_t PluggedDevice::getConfiguration() const
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    return state->configuration;
}

size_t PluggedDevice::countTransfersUnderWay() const
{
    // A transfer leaves this count when endTransfer runs for its completion, not when the device
    // is done with it, so one waiting in an event source is still under way.
    return state->underWay.now();
}

size_t PluggedDevice::mostTransfersUnderWay() const
{
    return state->underWay.most();
}

namespace
{

using State = PluggedDevice::State;

[[noreturn]] void misuse (const char* what)
{
    // For mistakes of the caller, such as using a released object. Conditions a correct program
    // can meet, like a missing device, come back as an IOReturn instead.
    std::fprintf (stderr, "emulated IOKit: %s\n", what);
    std::abort();
}

// A registry entry: a device service or one of its interface services.
struct Service
{
    // Shared ownership, so a handle or plug-in can still be used after unplugAll has taken the
    // device off the registry's list; its calls then report that the device is gone.
    std::shared_ptr<PluggedDevice> device;
    int interfaceIndex = -1; // -1: the device itself
};

struct RegistryObject
{
    enum Kind
    {
        ServiceObject,
        IteratorObject
    } kind;
    Service service;            // ServiceObject
    std::vector<Service> items; // IteratorObject
    // Index of the item IOIteratorNext returns next. It only moves forward, so an iterator goes
    // through its list once.
    size_t position = 0;
};

// A plug-in with the device or interface interface it hands out: as in
// IOKit's USB plug-ins, one object with one reference count behind several
// tables. The caller holds the address of a handle's table, which is the
// address of the handle.
struct ComObject;

template <typename Table>
struct Handle
{
    // Has to stay the first member. Callers treat the handle's address as a pointer to the table
    // pointer, and queryInterface reads owner through a handle of whatever table type it was
    // called on.
    Table* table;
    ComObject* owner;
};

struct ComObject
{
    Service service;
    // Guarded by the registry's lock, in addRef and release. The initial reference is the
    // creator's.
    ULONG references = 1;
    bool open = false;                  // an interface's: opened through this object
    bool deviceOpen = false;            // a device's: opened through this object
    EventSource* eventSource = nullptr; // an interface's: one reference held
    // A device's configuration descriptor, read when the plug-in was made; what
    // GetConfigurationDescriptorPtr points at while the object lives.
    std::vector<uint8_t> configurationDescriptor;

    bool isDevice() const { return service.interfaceIndex < 0; }

    // The plug-in handle is filled for every object. Of the two after it only the one for the
    // object's kind gets a table; the other keeps null pointers and is never handed out.
    Handle<IOCFPlugInInterface> plugIn {};
    Handle<IOUSBDeviceInterface500> device {};
    Handle<IOUSBInterfaceInterface500> interface = {};
};

struct Registry
{
    // Where this lock is held together with a device's or the run loops', it is taken first.
    // createInterfaceIterator and release let one go before they take the other.
    std::mutex mutex;
    std::vector<std::shared_ptr<PluggedDevice>> devices;
    std::map<io_object_t, RegistryObject> objects;
    // Starts above 0, so a handle is never IO_OBJECT_NULL, and counts up without reusing numbers,
    // so a released handle is not found again as some newer object.
    io_object_t nextObject = 0x1001;
    uint32_t devicesPlugged = 0; // for the location of the next device
    // The objects with references left. comObject looks up every caller's pointer here, and
    // release takes the entry out when the last reference goes.
    std::set<ComObject*> comObjects;
    // Dictionaries made by IOServiceMatching and not yet consumed by a search.
    std::set<void*> dictionaries;
    // While false, IOServiceGetMatchingServices fails with kIOReturnNoResources. unplugAll sets it
    // back to true.
    bool available = true;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

bool sameUuid (const CFUUIDBytes& a, CFUUIDRef b)
{
    const CFUUIDBytes other = CFUUIDGetUUIDBytes (b);
    return std::memcmp (&a, &other, sizeof (CFUUIDBytes)) == 0;
}

io_object_t addObject (RegistryObject object)
{
    auto& r = registry();
    // The caller holds the registry's lock. Each call gives a new handle, even for a service that
    // already has one, and each needs its own IOObjectRelease.
    const io_object_t handle = r.nextObject++;
    r.objects.emplace (handle, std::move (object));
    return handle;
}

// The live COM object behind a handle; stops the process on a released one.
template <typename Table>
ComObject& comObject (void* self)
{
    if (self == nullptr)
        misuse ("call through a null interface");
    // What the caller holds is the address of a Handle, so the owner is the pointer right behind
    // the table pointer.
    ComObject* owner = static_cast<Handle<Table>*> (self)->owner;
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    if (r.comObjects.count (owner) == 0)
        misuse ("call through a released interface");
    // The registry's lock ends with this call, so the result stays valid only while the caller
    // keeps the reference it is calling through. Device and run loop locks are taken by the
    // callers afterwards.
    return *owner;
}

// Declared ahead because newComObject needs the tables, while the tables hold functions that are
// defined further down.
IOCFPlugInInterface& plugInTable();
IOUSBDeviceInterface500& deviceTable();
IOUSBInterfaceInterface500& interfaceTable();

ComObject* newComObject (const Service& service)
{
    // The handles point back at the object, so they can only be filled in once it has an address.
    // The object goes into the registry last, complete, with the one reference its creator owns.
    auto* object = new ComObject { service };
    object->plugIn = { &plugInTable(), object };
    if (object->isDevice())
        object->device = { &deviceTable(), object };
    else
        object->interface = { &interfaceTable(), object };
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    r.comObjects.insert (object);
    return object;
}

ULONG addRef (ComObject& object)
{
    const std::lock_guard<std::mutex> lock (registry().mutex);
    return ++object.references;
}

ULONG release (ComObject& object)
{
    // A copy of the count, since the object no longer exists by the time it is returned.
    ULONG left = 0;
    {
        const std::lock_guard<std::mutex> lock (registry().mutex);
        // The count and the entry change under one lock, so once the count is 0 comObject refuses
        // any further call through the object.
        left = --object.references;
        if (left == 0)
            registry().comObjects.erase (&object);
    }
    if (left == 0)
    {
        // A device given up while open is closed with it.
        if (object.deviceOpen)
        {
            // Only the object that opened the device gets here, so releasing another device
            // interface leaves the holder's claim in place.
            auto& state = object.service.device->getState();
            const std::lock_guard<std::mutex> lock (state.mutex);
            state.deviceOpen = false;
        }
        // An interface given up while open is closed with it; what it still
        // had queued is dropped, with no one left to deliver it to.
        if (object.open)
        {
            auto& state = object.service.device->getState();
            const std::lock_guard<std::mutex> lock (state.mutex);
            state.open[(size_t) object.service.interfaceIndex] = false;
            // Matched by owner on every pipe, so transfers submitted through another object stay
            // queued.
            for (auto& [pipe, queue] : state.queued)
                queue.dropIf ([&object] (const AsyncTransfer& t) { return t.owner == &object; });
        }
        // Comes after the queues are cleared, because queued transfers point at the source without
        // a reference of their own. Completions already in the source go with it if this was its
        // last reference.
        if (object.eventSource != nullptr)
            CFRelease (object.eventSource);
        // Past the blocks that hold the device's lock: deleting the object may drop the last
        // reference to the device, and the mutex goes with its model.
        delete &object;
    }
    return left;
}

State& stateOf (const ComObject& object)
{
    return object.service.device->getState();
}

const InterfaceShape& interfaceOf (const ComObject& object)
{
    // Only for an interface's object; a device's has index -1, which the cast would turn into a
    // huge one.
    return stateOf (object).interfaces[(size_t) object.service.interfaceIndex];
}

bool isRpcInterfaceObject (const ComObject& object)
{
    return (size_t) object.service.interfaceIndex == stateOf (object).rpcIndex();
}

//==============================================================================
// The device interface.

IOReturn deviceVendor (void* self, UInt16* value)
{
    *value = stateOf (comObject<IOUSBDeviceInterface500> (self)).identity().vendorID;
    return kIOReturnSuccess;
}

IOReturn deviceProduct (void* self, UInt16* value)
{
    *value = stateOf (comObject<IOUSBDeviceInterface500> (self)).identity().productID;
    return kIOReturnSuccess;
}

IOReturn deviceLocation (void* self, UInt32* value)
{
    *value = stateOf (comObject<IOUSBDeviceInterface500> (self)).options.locationID;
    return kIOReturnSuccess;
}

IOReturn deviceRelease (void* self, UInt16* value)
{
    *value = stateOf (comObject<IOUSBDeviceInterface500> (self)).identity().releaseNumber;
    return kIOReturnSuccess;
}

UInt8 stringIndexIfPresent (const State& state, uint8_t index)
{
    // 0 means no string, as in USB descriptors. An index past the end and an empty string both
    // give 0, so an unnamed interface shows no index.
    return index < state.strings.size() && ! state.strings[index].empty() ? index : 0;
}

IOReturn manufacturerIndex (void* self, UInt8* index)
{
    *index = stringIndexIfPresent (stateOf (comObject<IOUSBDeviceInterface500> (self)), ManufacturerString);
    return kIOReturnSuccess;
}

IOReturn productIndex (void* self, UInt8* index)
{
    *index = stringIndexIfPresent (stateOf (comObject<IOUSBDeviceInterface500> (self)), ProductString);
    return kIOReturnSuccess;
}

IOReturn serialIndex (void* self, UInt8* index)
{
    *index = stringIndexIfPresent (stateOf (comObject<IOUSBDeviceInterface500> (self)), SerialString);
    return kIOReturnSuccess;
}

// GET_DESCRIPTOR of strings only; the device stalls anything else.
IOReturn deviceRequest (void* self, IOUSBDevRequest* request)
{
    State& state = stateOf (comObject<IOUSBDeviceInterface500> (self));
    // The device does not have to be open for this: nothing below looks at object.deviceOpen.
    const std::lock_guard<std::mutex> lock (state.mutex);
    // Cleared before the checks, so that a refused request also reports 0 bytes.
    request->wLenDone = 0;
    if (! state.listed())
        return kIOReturnNoDevice;
    // 0x80 is a standard request to the device itself with data towards the host. The descriptor
    // type is the high byte of wValue and the index the low byte, so 0x0302 asks for string 2.
    if (request->bmRequestType != 0x80 || request->bRequest != kUSBRqGetDescriptor
        || (request->wValue >> 8) != kUSBStringDesc)
        return kIOUSBPipeStalled;

    const uint8_t index = (uint8_t) request->wValue;
    std::vector<uint8_t> descriptor;
    // String 0 is no text: it lists the languages the other strings can be asked for in, so
    // neither the string list nor wIndex is checked.
    if (index == 0)
        descriptor = languageDescriptor (state.identity());
    else if (stringIndexIfPresent (state, index) != 0 && answersStringsIn (state.identity(), request->wIndex))
    {
        const auto& text = state.strings[index];
        // The descriptor's length has to fit its first byte: 126 characters make 2 + 2 * 126 =
        // 254, while 127 would make 256 and wrap to 0. Longer texts are cut.
        const size_t characters = std::min<size_t> (text.size(), 126);
        descriptor = { (uint8_t) (2 + 2 * characters), kUSBStringDesc };
        // Each byte of the text becomes one UTF-16 unit, low byte first, with a high byte of 0.
        // "AB" gives length 6, the type, 0x41, 0, 0x42, 0.
        for (size_t i = 0; i < characters; ++i)
            descriptor.insert (descriptor.end(), { (uint8_t) text[i], 0 });
    }
    else
        return kIOUSBPipeStalled;

    // The length byte keeps telling the full size when less is delivered. A request for 2 bytes of
    // the 6 of "AB" gets the length 6 and the type, with wLenDone 2.
    size_t delivered = std::min<size_t> (descriptor.size(), request->wLength);
    // An entry for this index limits the answer further; it can shorten what wLength allows but
    // not lengthen it.
    if (const auto cut = state.options.cutStrings.find (index); cut != state.options.cutStrings.end())
        delivered = std::min<size_t> (delivered, cut->second);
    // With nothing to deliver pData is not touched, so it may be null then.
    if (delivered != 0)
        std::memcpy (request->pData, descriptor.data(), delivered);
    request->wLenDone = (UInt32) delivered;
    return kIOReturnSuccess;
}

// The interfaces exist only while a configuration is set. When none matches
// the call succeeds with IO_OBJECT_NULL, no iterator: the harsher of the two
// answers the system gives to a search that finds nothing.
IOReturn createInterfaceIterator (void* self, IOUSBFindInterfaceRequest* request, io_iterator_t* iterator)
{
    ComObject& object = comObject<IOUSBDeviceInterface500> (self);
    State& state = stateOf (object);
    // A field set to kIOUSBFindInterfaceDontCare accepts any value. The four fields are combined
    // with "and", so a request with all four set that way finds every interface.
    auto matches = [] (UInt16 wanted, uint8_t value) {
        return wanted == kIOUSBFindInterfaceDontCare || wanted == value;
    };

    *iterator = IO_OBJECT_NULL;
    RegistryObject found { RegistryObject::IteratorObject, {}, {} };
    {
        // Held for the search only. The registry's lock is needed further down, and elsewhere it
        // is taken before a device's, so holding this one until then could deadlock.
        const std::lock_guard<std::mutex> lock (state.mutex);
        if (! state.listed())
            return kIOReturnNoDevice;
        // With configuration 0 the loop ends before its first step, which leaves nothing found.
        for (size_t i = 0; state.configuration != 0 && i < state.interfaces.size(); ++i)
        {
            const auto& shape = state.interfaces[i];
            if (matches (request->bInterfaceClass, shape.interfaceClass)
                && matches (request->bInterfaceSubClass, shape.interfaceSubClass)
                && matches (request->bInterfaceProtocol, shape.interfaceProtocol)
                && matches (request->bAlternateSetting, 0))
                found.items.push_back ({ object.service.device, (int) i });
        }
    }
    // Returns before addObject, so a search without a result leaves no handle behind for the
    // caller to release.
    if (found.items.empty())
        return kIOReturnSuccess;
    const std::lock_guard<std::mutex> lock (registry().mutex);
    *iterator = addObject (std::move (found));
    return kIOReturnSuccess;
}

// Exclusive use of the device: one device interface at a time, none while
// another program holds it. Opening again through the same object succeeds.
IOReturn deviceOpen (void* self)
{
    ComObject& object = comObject<IOUSBDeviceInterface500> (self);
    State& state = stateOf (object);
    const std::lock_guard<std::mutex> lock (state.mutex);
    if (! state.listed())
        return kIOReturnNoDevice;
    // Asked before the device's own mark, which is set as well when this object is the holder and
    // would otherwise refuse it.
    if (object.deviceOpen)
        return kIOReturnSuccess;
    if (state.deviceOpen || state.options.deviceHeldElsewhere)
        return kIOReturnExclusiveAccess;
    // The device's mark keeps other objects out; the object's mark gives this one the right to
    // configure and close.
    state.deviceOpen = true;
    object.deviceOpen = true;
    return kIOReturnSuccess;
}

// Closes the device if this object opened it; kIOReturnNotOpen otherwise.
IOReturn closeDevice (ComObject& object)
{
    State& state = stateOf (object);
    const std::lock_guard<std::mutex> lock (state.mutex);
    if (! object.deviceOpen)
        return kIOReturnNotOpen;
    // Both marks go even if the device has been unplugged, so release finds nothing left to close;
    // only the result tells the caller that the device was gone.
    object.deviceOpen = false;
    state.deviceOpen = false;
    return state.listed() ? kIOReturnSuccess : kIOReturnNoDevice;
}

IOReturn deviceClose (void* self)
{
    return closeDevice (comObject<IOUSBDeviceInterface500> (self));
}

// The descriptor of configuration index (there is one, index 0), as the
// device sent it; it belongs to the device interface and lives as long.
IOReturn configurationDescriptor (void* self, UInt8 index, IOUSBConfigurationDescriptorPtr* descriptor)
{
    ComObject& object = comObject<IOUSBDeviceInterface500> (self);
    State& state = stateOf (object);
    const std::lock_guard<std::mutex> lock (state.mutex);
    *descriptor = nullptr;
    if (! state.listed())
        return kIOReturnNoDevice;
    // Checked after the device's presence, and with the pointer already null, so neither failure
    // leaves the caller an old address.
    if (index != 0)
        return kIOUSBConfigNotFound;
    *descriptor = reinterpret_cast<IOUSBConfigurationDescriptorPtr> (object.configurationDescriptor.data());
    return kIOReturnSuccess;
}

IOReturn getConfiguration (void* self, UInt8* value)
{
    State& state = stateOf (comObject<IOUSBDeviceInterface500> (self));
    const std::lock_guard<std::mutex> lock (state.mutex);
    *value = 0;
    if (! state.listed())
        return kIOReturnNoDevice;
    *value = state.configuration;
    return kIOReturnSuccess;
}

// Needs the device opened through this object. 0 unconfigures the device; any
// other value has to be the configuration's own. While an interface of the
// current configuration is open the configuration stays.
IOReturn setConfiguration (void* self, UInt8 value)
{
    ComObject& object = comObject<IOUSBDeviceInterface500> (self);
    State& state = stateOf (object);
    const std::lock_guard<std::mutex> lock (state.mutex);
    if (! state.listed())
        return kIOReturnNoDevice;
    if (! object.deviceOpen)
        return kIOReturnNotOpen;
    // Byte 5 of a configuration descriptor is its value. configurationDescriptorOf writes 1 there,
    // so 0 and 1 are accepted and 2 is not found.
    if (value != 0 && value != state.configurationDescriptor[5])
        return kIOUSBConfigNotFound;
    // Any open interface counts, whichever object opened it, and even if the value asked for is
    // already set.
    if (std::find (state.open.begin(), state.open.end(), true) != state.open.end())
        return kIOReturnExclusiveAccess;
    state.configuration = value;
    return kIOReturnSuccess;
}

//==============================================================================
// The interface interface.

IOReturn interfaceOpen (void* self)
{
    ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    State& state = stateOf (object);
    const std::lock_guard<std::mutex> lock (state.mutex);
    if (! state.listed())
        return kIOReturnNoDevice;
    const auto index = (size_t) object.service.interfaceIndex;
    // A second open through the same object succeeds without counting, so a single close undoes
    // it.
    if (object.open)
        return kIOReturnSuccess;
    // options.interfaceHeldElsewhere concerns the model's interface alone; the others can still be
    // opened. The device itself need not be open for either.
    if (state.open[index] || (isRpcInterfaceObject (object) && state.options.interfaceHeldElsewhere))
        return kIOReturnExclusiveAccess;
    state.open[index] = true;
    object.open = true;
    return kIOReturnSuccess;
}

// Closes the interface if this object opened it; kIOReturnNotOpen otherwise.
IOReturn closeInterface (ComObject& object)
{
    State& state = stateOf (object);
    const std::lock_guard<std::mutex> lock (state.mutex);
    if (! object.open)
        return kIOReturnNotOpen;
    // Unlike closeDevice, the result does not depend on the device still being there, so an
    // interface can be closed cleanly after an unplug.
    object.open = false;
    state.open[(size_t) object.service.interfaceIndex] = false;
    // Closing ends what the interface still has queued.
    state.abortQueued();
    return kIOReturnSuccess;
}

IOReturn interfaceClose (void* self)
{
    return closeInterface (comObject<IOUSBInterfaceInterface500> (self));
}

IOReturn interfaceClass (void* self, UInt8* value)
{
    *value = interfaceOf (comObject<IOUSBInterfaceInterface500> (self)).interfaceClass;
    return kIOReturnSuccess;
}

IOReturn interfaceSubClass (void* self, UInt8* value)
{
    *value = interfaceOf (comObject<IOUSBInterfaceInterface500> (self)).interfaceSubClass;
    return kIOReturnSuccess;
}

IOReturn interfaceProtocol (void* self, UInt8* value)
{
    *value = interfaceOf (comObject<IOUSBInterfaceInterface500> (self)).interfaceProtocol;
    return kIOReturnSuccess;
}

IOReturn interfaceVendor (void* self, UInt16* value)
{
    *value = stateOf (comObject<IOUSBInterfaceInterface500> (self)).identity().vendorID;
    return kIOReturnSuccess;
}

IOReturn interfaceProduct (void* self, UInt16* value)
{
    *value = stateOf (comObject<IOUSBInterfaceInterface500> (self)).identity().productID;
    return kIOReturnSuccess;
}

IOReturn interfaceRelease (void* self, UInt16* value)
{
    *value = stateOf (comObject<IOUSBInterfaceInterface500> (self)).identity().releaseNumber;
    return kIOReturnSuccess;
}

IOReturn interfaceEndpoints (void* self, UInt8* value)
{
    *value = (UInt8) interfaceOf (comObject<IOUSBInterfaceInterface500> (self)).pipes.size();
    return kIOReturnSuccess;
}

IOReturn interfaceStringIndex (void* self, UInt8* value)
{
    // The index the interface's own descriptor carries in its last byte, or 0 when the interface
    // has no name.
    const ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    *value = stringIndexIfPresent (stateOf (object), (uint8_t) (FirstInterfaceString + object.service.interfaceIndex));
    return kIOReturnSuccess;
}

// The pipe of an open interface, or the reason there is none.
IOReturn checkPipe (const ComObject& object, const State& state, UInt8 pipe)
{
    // Called with the device's lock held. The order decides which error wins: a device that is
    // gone reports that, even if the interface was never opened.
    if (! state.listed())
        return kIOReturnNoDevice;
    if (! object.open)
        return kIOReturnNotOpen;
    // Pipes count from 1, as 0 is the control pipe. An interface with two pipes takes 1 and 2 and
    // refuses 0 and 3. Callers rely on this before they use pipe - 1 as an index.
    if (pipe == 0 || pipe > interfaceOf (object).pipes.size())
        return kIOReturnBadArgument;
    return kIOReturnSuccess;
}

IOReturn pipeProperties (void* self, UInt8 pipe, UInt8* direction, UInt8* number, UInt8* transferType,
                         UInt16* maxPacketSize, UInt8* interval)
{
    const ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    State& state = stateOf (object);
    const std::lock_guard<std::mutex> lock (state.mutex);
    // On failure the caller's variables keep what they had; nothing has been written yet.
    if (const IOReturn checked = checkPipe (object, state, pipe); checked != kIOReturnSuccess)
        return checked;
    const PipeShape& shape = interfaceOf (object).pipes[pipe - 1u];
    *direction = shape.direction;
    *number = pipe;
    *transferType = shape.transferType;
    *maxPacketSize = 512;
    *interval = 0;
    return kIOReturnSuccess;
}

// The model's endpoint behind a pipe of its interface: its direction, or
// false for a pipe of another interface.
bool modelEndpointOf (const ComObject& object, UInt8 pipe, bool& in)
{
    // Only to be called after checkPipe, because the pipe number is used as an index unchecked.
    // When the answer is false, the direction is left as it was.
    if (! isRpcInterfaceObject (object))
        return false;
    in = interfaceOf (object).pipes[pipe - 1u].direction == kUSBIn;
    return true;
}

IOReturn pipeStatus (void* self, UInt8 pipe)
{
    const ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    State& state = stateOf (object);
    const std::lock_guard<std::mutex> lock (state.mutex);
    if (const IOReturn checked = checkPipe (object, state, pipe); checked != kIOReturnSuccess)
        return checked;
    bool in = false;
    // Asks the model whether its endpoint is halted, not the host's queue, and does not change
    // that state. Pipes of other interfaces never report a stall.
    return modelEndpointOf (object, pipe, in) && state.model->isHalted (in) ? kIOUSBPipeStalled : kIOReturnSuccess;
}

// What is queued on the pipe comes back aborted; with clearingStall the
// host's side of the pipe is cleared too, and ClearFeature(ENDPOINT_HALT)
// goes to the device's endpoint: only this clears a stall the device holds.
IOReturn abortPipeQueue (void* self, UInt8 pipe, bool clearingStall)
{
    const ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    State& state = stateOf (object);
    {
        const std::lock_guard<std::mutex> lock (state.mutex);
        if (const IOReturn checked = checkPipe (object, state, pipe); checked != kIOReturnSuccess)
            return checked;
        // Ends synchronous transfers waiting on this pipe, which compare the number with the one
        // they noted. The queue below knows only about the asynchronous ones.
        ++state.aborts[pipe];
        auto& queue = state.queueOf (pipe);
        queue.abort (clearingStall);
        // Posted under the same lock, so the aborted completions are in their source before a new
        // transfer can be queued on the pipe.
        post (queue.takeEnded());
        bool in = false;
        if (clearingStall && modelEndpointOf (object, pipe, in))
            state.model->clearHalt (in);
    }
    // Lets synchronous waiters see the new count, and lets the worker try again on a pipe that may
    // no longer be halted.
    state.changed.notify_all();
    return kIOReturnSuccess;
}

IOReturn clearPipeStallBothEnds (void* self, UInt8 pipe)
{
    return abortPipeQueue (self, pipe, true);
}

IOReturn abortPipe (void* self, UInt8 pipe)
{
    return abortPipeQueue (self, pipe, false);
}

// Only the model's interface carries data, and only on bulk pipes.
IOReturn checkTransfer (const ComObject& object, const State& state, UInt8 pipe, uint8_t direction)
{
    // Covers the range of the pipe number as well, which the index below depends on.
    if (const IOReturn checked = checkPipe (object, state, pipe); checked != kIOReturnSuccess)
        return checked;
    const PipeShape& shape = interfaceOf (object).pipes[pipe - 1u];
    // Covers a read on an OUT pipe, a write on an IN pipe, a pipe that is not bulk, and any pipe
    // of an interface the model does not stand behind.
    if (shape.direction != direction || shape.transferType != kUSBBulk || ! isRpcInterfaceObject (object))
        return kIOReturnBadArgument;
    return kIOReturnSuccess;
}

IOReturn readPipe (void* self, UInt8 pipe, void* buffer, UInt32* size)
{
    const ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    State& state = stateOf (object);
    std::unique_lock<std::mutex> lock (state.mutex);
    // The capacity is saved before the size is cleared, so each failure below leaves the caller
    // with 0 bytes read.
    const UInt32 wanted = *size;
    *size = 0;
    if (const IOReturn checked = checkTransfer (object, state, pipe, kUSBIn); checked != kIOReturnSuccess)
        return checked;

    // Like the hardware, the read waits until the device answers, the device
    // goes away, or the transfer is aborted.
    const unsigned aborts = state.aborts[pipe];
    for (;;)
    {
        // Both tests come before the model is asked, so an unplug or an abort wins over a reply
        // that became ready at the same time.
        if (! state.plugged)
            return kIOReturnNoDevice;
        if (state.aborts[pipe] != aborts)
            return kIOReturnAborted;
        size_t length = 0;
        // Asked again after every wake-up, whatever caused it. Pending is the only result that
        // leads back to waiting.
        switch (state.model->sendIn (static_cast<uint8_t*> (buffer), wanted, length))
        {
            case DeviceModel::InResult::Data:
                *size = (UInt32) length;
                // The data is delivered either way, and size tells how much. With the option set,
                // 12 bytes for a read of 64 give kIOReturnUnderrun.
                return state.options.shortReadsUnderrun && length < wanted ? kIOReturnUnderrun : kIOReturnSuccess;
            case DeviceModel::InResult::Failed: return kIOReturnNoDevice;
            case DeviceModel::InResult::Stalled: return kIOUSBPipeStalled;
            case DeviceModel::InResult::Pending: break;
        }
        // Lets the device's lock go while waiting; otherwise no write could reach the model to
        // cause the reply.
        state.waitForChange (lock);
    }
}

IOReturn writePipe (void* self, UInt8 pipe, void* buffer, UInt32 size)
{
    const ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    State& state = stateOf (object);
    std::unique_lock<std::mutex> lock (state.mutex);
    if (const IOReturn checked = checkTransfer (object, state, pipe, kUSBOut); checked != kIOReturnSuccess)
        return checked;
    // Noted before the data is offered and under the same lock, so an abort from before this write
    // does not count against it.
    const unsigned aborts = state.aborts[pipe];
    size_t taken = 0;
    // The data is offered once. A write found Pending is not offered again and ends only as
    // kIOReturnNoDevice or kIOReturnAborted.
    const auto result = state.model->receiveOut (static_cast<const uint8_t*> (buffer), size, taken);
    if (result == DeviceModel::OutResult::Pending)
    {
        // The device stopped answering: like the hardware, the write waits
        // until the device goes away or the transfer is aborted.
        for (;;)
        {
            if (! state.plugged || state.model->isUnplugged())
                return kIOReturnNoDevice;
            if (state.aborts[pipe] != aborts)
                return kIOReturnAborted;
            state.changed.wait (lock);
        }
    }
    // An accepted write can make a reply ready, so a readPipe or a queued read waiting on another
    // pipe has to look again. The lock goes first so that they can take it.
    lock.unlock();
    state.changed.notify_all();
    return result == DeviceModel::OutResult::Accepted  ? kIOReturnSuccess
           : result == DeviceModel::OutResult::Stalled ? kIOUSBPipeStalled
                                                       : kIOReturnNoDevice;
}

IOReturn createEventSource (void* self, CFRunLoopSourceRef* source)
{
    ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    auto& loops = runLoops();
    const std::lock_guard<std::mutex> lock (loops.mutex);
    // The object keeps one reference and the caller gets another, so the first call leaves the
    // count at 2. A second call returns the same source and makes it 3; each call needs its own
    // CFRelease.
    if (object.eventSource == nullptr)
    {
        object.eventSource = new EventSource();
        loops.sources.insert (object.eventSource);
    }
    ++object.eventSource->references;
    *source = reinterpret_cast<CFRunLoopSourceRef> (object.eventSource);
    return kIOReturnSuccess;
}

CFRunLoopSourceRef getEventSource (void* self)
{
    ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    const std::lock_guard<std::mutex> lock (runLoops().mutex);
    // Null until createEventSource has been called. No reference is added, so the result is not
    // the caller's to release.
    return reinterpret_cast<CFRunLoopSourceRef> (object.eventSource);
}

IOReturn queueTransfer (void* self, UInt8 pipe, void* buffer, UInt32 size, IOAsyncCallback1 callback, void* refcon,
                        uint8_t direction)
{
    ComObject& object = comObject<IOUSBInterfaceInterface500> (self);
    State& state = stateOf (object);
    {
        const std::lock_guard<std::mutex> lock (state.mutex);
        if (const IOReturn checked = checkTransfer (object, state, pipe, direction); checked != kIOReturnSuccess)
            return checked;
        // A completion would have nowhere to go without a source, so the transfer is refused
        // before it is queued.
        if (object.eventSource == nullptr)
            return kIOUSBNoAsyncPortErr;
        if (callback == nullptr)
            return kIOReturnBadArgument;

        // Every check is behind us: from here on the transfer is accepted, and its result arrives
        // through the callback alone.
        auto& queue = state.queueOf (pipe);
        queue.submit ({ &object, direction == kUSBIn, static_cast<uint8_t*> (buffer), size, callback, refcon,
                        object.eventSource, object.service.device, state.options.shortReadsUnderrun });
        post (queue.takeEnded()); // none: the device is still plugged in
        // The thread refers to the state directly, which holds because ~State joins it. It first
        // waits for the lock held here, so it finds the transfer already queued.
        if (! state.worker.joinable())
            state.worker = std::thread ([&state] { state.serve(); });
    }
    // Reaches a worker asleep in waitForChange. A refused transfer has returned above and wakes no
    // one.
    state.changed.notify_all();
    return kIOReturnSuccess;
}

IOReturn readPipeAsync (void* self, UInt8 pipe, void* buffer, UInt32 size, IOAsyncCallback1 callback, void* refcon)
{
    return queueTransfer (self, pipe, buffer, size, callback, refcon, kUSBIn);
}

IOReturn writePipeAsync (void* self, UInt8 pipe, void* buffer, UInt32 size, IOAsyncCallback1 callback, void* refcon)
{
    return queueTransfer (self, pipe, buffer, size, callback, refcon, kUSBOut);
}

// The host has taken a completion back (or it was dropped with its source).
void endTransfer (const Completion& completion)
{
    // A device that has been destroyed has no tally left to correct, so its completion is let go
    // silently.
    if (const auto device = completion.device.lock())
    {
        State& state = device->getState();
        state.underWay.takenBack();
    }
}

//==============================================================================
// The plug-in and the IUnknown entries every table starts with.

template <typename Table>
ULONG comAddRef (void* self)
{
    // Each table needs its own instance, because the table type tells comObject what kind of
    // handle the caller's pointer is. All of them change the one count of the object.
    return addRef (comObject<Table> (self));
}

template <typename Table>
ULONG comRelease (void* self)
{
    return release (comObject<Table> (self));
}

// Closes what was opened through the object, as the system's plug-ins do
// when they are stopped.
IOReturn plugInStop (void* self)
{
    // An object with nothing open stops with success, where closeDevice and closeInterface alone
    // would answer kIOReturnNotOpen.
    ComObject& object = comObject<IOCFPlugInInterface> (self);
    if (object.isDevice())
        return object.deviceOpen ? closeDevice (object) : kIOReturnSuccess;
    return object.open ? closeInterface (object) : kIOReturnSuccess;
}

// A table entry the stand-in does not serve: the backend has no business
// calling it, and a call stops the process with the entry's name.
[[noreturn]] void notEmulated (const char* table, const char* entry)
{
    std::fprintf (stderr, "emulated IOKit: %s::%s is not emulated (the backend does not call it)\n", table, entry);
    std::abort();
}

// Takes the result type out of a function pointer type. Only the specialisation below has a body,
// so any other type fails to compile.
template <typename Pointer>
struct ResultOf;

template <typename Result, typename... Arguments>
struct ResultOf<Result (*) (Arguments...)>
{
    using Type = Result;
};

// A lambda without captures that accepts any arguments converts to a function pointer of any
// signature, so one macro fits every entry. The result type must be spelled out, since the body
// returns nothing it could be deduced from, and the conversion needs it to match.
#define NOT_EMULATED(Table, entry) \
    [] (auto...) -> ResultOf<decltype (Table::entry)>::Type { notEmulated (#Table, #entry); }

// Every slot of a table holds a function (the first, _reserved, stays null):
// a table entry left empty would be a slot the stand-in forgot.
template <typename Table>
void checkTable (const Table& table)
{
    static_assert (sizeof (Table) % sizeof (void*) == 0, "a function table is made of pointers");
    // The table is copied out as plain pointers, so the check covers every entry without naming
    // any.
    void* slots[sizeof (Table) / sizeof (void*)];
    std::memcpy (slots, &table, sizeof (Table));
    // Starts at 1 to pass over _reserved. The version and revision of the plug-in table share a
    // slot that is not null, because the version is 1.
    for (size_t slot = 1; slot < sizeof (Table) / sizeof (void*); ++slot)
        if (slots[slot] == nullptr)
            misuse ("a function table of the stand-in has an empty slot");
}

HRESULT queryInterface (void* self, REFIID iid, LPVOID* result);

IOCFPlugInInterface& plugInTable()
{
    // Built once and shared by all objects; an entry learns which object it serves from its first
    // argument, self.
    static IOCFPlugInInterface table = [] {
        IOCFPlugInInterface t {};
        t.QueryInterface = queryInterface;
        t.AddRef = comAddRef<IOCFPlugInInterface>;
        t.Release = comRelease<IOCFPlugInInterface>;
        t.version = 1;
        t.revision = 0;
        // IOCreatePlugInInterfaceForService does the probing and starting itself.
        t.Probe = NOT_EMULATED (IOCFPlugInInterface, Probe);
        t.Start = NOT_EMULATED (IOCFPlugInInterface, Start);
        t.Stop = plugInStop;
        return t;
    }();
    checkTable (table);
    return table;
}

IOUSBDeviceInterface500& deviceTable()
{
    using Table = IOUSBDeviceInterface500;
    // To serve another entry, replace its NOT_EMULATED line. Leaving a line out keeps the null
    // from the empty initialiser, and checkTable then stops the process when the first device
    // object is made.
    static Table table = [] {
        Table t {};
        t.QueryInterface = queryInterface;
        t.AddRef = comAddRef<Table>;
        t.Release = comRelease<Table>;
        t.CreateDeviceAsyncEventSource = NOT_EMULATED (IOUSBDeviceInterface500, CreateDeviceAsyncEventSource);
        t.GetDeviceAsyncEventSource = NOT_EMULATED (IOUSBDeviceInterface500, GetDeviceAsyncEventSource);
        t.CreateDeviceAsyncPort = NOT_EMULATED (IOUSBDeviceInterface500, CreateDeviceAsyncPort);
        t.GetDeviceAsyncPort = NOT_EMULATED (IOUSBDeviceInterface500, GetDeviceAsyncPort);
        t.USBDeviceOpen = deviceOpen;
        t.USBDeviceClose = deviceClose;
        t.GetDeviceClass = NOT_EMULATED (IOUSBDeviceInterface500, GetDeviceClass);
        t.GetDeviceSubClass = NOT_EMULATED (IOUSBDeviceInterface500, GetDeviceSubClass);
        t.GetDeviceProtocol = NOT_EMULATED (IOUSBDeviceInterface500, GetDeviceProtocol);
        t.GetDeviceVendor = deviceVendor;
        t.GetDeviceProduct = deviceProduct;
        t.GetDeviceReleaseNumber = deviceRelease;
        t.GetDeviceAddress = NOT_EMULATED (IOUSBDeviceInterface500, GetDeviceAddress);
        t.GetDeviceBusPowerAvailable = NOT_EMULATED (IOUSBDeviceInterface500, GetDeviceBusPowerAvailable);
        t.GetDeviceSpeed = NOT_EMULATED (IOUSBDeviceInterface500, GetDeviceSpeed);
        t.GetNumberOfConfigurations = NOT_EMULATED (IOUSBDeviceInterface500, GetNumberOfConfigurations);
        t.GetLocationID = deviceLocation;
        t.GetConfigurationDescriptorPtr = configurationDescriptor;
        t.GetConfiguration = getConfiguration;
        t.SetConfiguration = setConfiguration;
        t.GetBusFrameNumber = NOT_EMULATED (IOUSBDeviceInterface500, GetBusFrameNumber);
        t.ResetDevice = NOT_EMULATED (IOUSBDeviceInterface500, ResetDevice);
        t.DeviceRequest = deviceRequest;
        t.DeviceRequestAsync = NOT_EMULATED (IOUSBDeviceInterface500, DeviceRequestAsync);
        t.CreateInterfaceIterator = createInterfaceIterator;
        // Taking the device from its holder is not what the backend may do.
        t.USBDeviceOpenSeize = NOT_EMULATED (IOUSBDeviceInterface500, USBDeviceOpenSeize);
        t.DeviceRequestTO = NOT_EMULATED (IOUSBDeviceInterface500, DeviceRequestTO);
        t.DeviceRequestAsyncTO = NOT_EMULATED (IOUSBDeviceInterface500, DeviceRequestAsyncTO);
        t.USBDeviceSuspend = NOT_EMULATED (IOUSBDeviceInterface500, USBDeviceSuspend);
        t.USBDeviceAbortPipeZero = NOT_EMULATED (IOUSBDeviceInterface500, USBDeviceAbortPipeZero);
        t.USBGetManufacturerStringIndex = manufacturerIndex;
        t.USBGetProductStringIndex = productIndex;
        t.USBGetSerialNumberStringIndex = serialIndex;
        t.USBDeviceReEnumerate = NOT_EMULATED (IOUSBDeviceInterface500, USBDeviceReEnumerate);
        t.GetBusMicroFrameNumber = NOT_EMULATED (IOUSBDeviceInterface500, GetBusMicroFrameNumber);
        t.GetIOUSBLibVersion = NOT_EMULATED (IOUSBDeviceInterface500, GetIOUSBLibVersion);
        t.GetBusFrameNumberWithTime = NOT_EMULATED (IOUSBDeviceInterface500, GetBusFrameNumberWithTime);
        t.GetUSBDeviceInformation = NOT_EMULATED (IOUSBDeviceInterface500, GetUSBDeviceInformation);
        t.RequestExtraPower = NOT_EMULATED (IOUSBDeviceInterface500, RequestExtraPower);
        t.ReturnExtraPower = NOT_EMULATED (IOUSBDeviceInterface500, ReturnExtraPower);
        t.GetExtraPowerAllocated = NOT_EMULATED (IOUSBDeviceInterface500, GetExtraPowerAllocated);
        t.GetBandwidthAvailableForDevice = NOT_EMULATED (IOUSBDeviceInterface500, GetBandwidthAvailableForDevice);
        return t;
    }();
    checkTable (table);
    return table;
}

IOUSBInterfaceInterface500& interfaceTable()
{
    using Table = IOUSBInterfaceInterface500;
    // As in deviceTable, each entry is either served or named as not emulated, and checkTable
    // below finds one that was left out.
    static Table table = [] {
        Table t {};
        t.QueryInterface = queryInterface;
        t.AddRef = comAddRef<Table>;
        t.Release = comRelease<Table>;
        t.CreateInterfaceAsyncEventSource = createEventSource;
        t.GetInterfaceAsyncEventSource = getEventSource;
        t.CreateInterfaceAsyncPort = NOT_EMULATED (IOUSBInterfaceInterface500, CreateInterfaceAsyncPort);
        t.GetInterfaceAsyncPort = NOT_EMULATED (IOUSBInterfaceInterface500, GetInterfaceAsyncPort);
        t.USBInterfaceOpen = interfaceOpen;
        t.USBInterfaceClose = interfaceClose;
        t.GetInterfaceClass = interfaceClass;
        t.GetInterfaceSubClass = interfaceSubClass;
        t.GetInterfaceProtocol = interfaceProtocol;
        t.GetDeviceVendor = interfaceVendor;
        t.GetDeviceProduct = interfaceProduct;
        t.GetDeviceReleaseNumber = interfaceRelease;
        t.GetConfigurationValue = NOT_EMULATED (IOUSBInterfaceInterface500, GetConfigurationValue);
        t.GetInterfaceNumber = NOT_EMULATED (IOUSBInterfaceInterface500, GetInterfaceNumber);
        t.GetAlternateSetting = NOT_EMULATED (IOUSBInterfaceInterface500, GetAlternateSetting);
        t.GetNumEndpoints = interfaceEndpoints;
        t.GetLocationID = NOT_EMULATED (IOUSBInterfaceInterface500, GetLocationID);
        t.GetDevice = NOT_EMULATED (IOUSBInterfaceInterface500, GetDevice);
        t.SetAlternateInterface = NOT_EMULATED (IOUSBInterfaceInterface500, SetAlternateInterface);
        t.GetBusFrameNumber = NOT_EMULATED (IOUSBInterfaceInterface500, GetBusFrameNumber);
        t.ControlRequest = NOT_EMULATED (IOUSBInterfaceInterface500, ControlRequest);
        t.ControlRequestAsync = NOT_EMULATED (IOUSBInterfaceInterface500, ControlRequestAsync);
        t.GetPipeProperties = pipeProperties;
        t.GetPipeStatus = pipeStatus;
        t.AbortPipe = abortPipe;
        t.ResetPipe = NOT_EMULATED (IOUSBInterfaceInterface500, ResetPipe);
        // ClearPipeStallBothEnds is the one way served here to clear a stall, as it also reaches
        // the device's endpoint.
        t.ClearPipeStall = NOT_EMULATED (IOUSBInterfaceInterface500, ClearPipeStall);
        t.ReadPipe = readPipe;
        t.WritePipe = writePipe;
        t.ReadPipeAsync = readPipeAsync;
        t.WritePipeAsync = writePipeAsync;
        t.ReadIsochPipeAsync = NOT_EMULATED (IOUSBInterfaceInterface500, ReadIsochPipeAsync);
        t.WriteIsochPipeAsync = NOT_EMULATED (IOUSBInterfaceInterface500, WriteIsochPipeAsync);
        t.ControlRequestTO = NOT_EMULATED (IOUSBInterfaceInterface500, ControlRequestTO);
        t.ControlRequestAsyncTO = NOT_EMULATED (IOUSBInterfaceInterface500, ControlRequestAsyncTO);
        t.ReadPipeTO = NOT_EMULATED (IOUSBInterfaceInterface500, ReadPipeTO);
        t.WritePipeTO = NOT_EMULATED (IOUSBInterfaceInterface500, WritePipeTO);
        t.ReadPipeAsyncTO = NOT_EMULATED (IOUSBInterfaceInterface500, ReadPipeAsyncTO);
        t.WritePipeAsyncTO = NOT_EMULATED (IOUSBInterfaceInterface500, WritePipeAsyncTO);
        t.USBInterfaceGetStringIndex = interfaceStringIndex;
        t.USBInterfaceOpenSeize = NOT_EMULATED (IOUSBInterfaceInterface500, USBInterfaceOpenSeize);
        t.ClearPipeStallBothEnds = clearPipeStallBothEnds;
        t.SetPipePolicy = NOT_EMULATED (IOUSBInterfaceInterface500, SetPipePolicy);
        t.GetBandwidthAvailable = NOT_EMULATED (IOUSBInterfaceInterface500, GetBandwidthAvailable);
        t.GetEndpointProperties = NOT_EMULATED (IOUSBInterfaceInterface500, GetEndpointProperties);
        t.LowLatencyReadIsochPipeAsync = NOT_EMULATED (IOUSBInterfaceInterface500, LowLatencyReadIsochPipeAsync);
        t.LowLatencyWriteIsochPipeAsync = NOT_EMULATED (IOUSBInterfaceInterface500, LowLatencyWriteIsochPipeAsync);
        t.LowLatencyCreateBuffer = NOT_EMULATED (IOUSBInterfaceInterface500, LowLatencyCreateBuffer);
        t.LowLatencyDestroyBuffer = NOT_EMULATED (IOUSBInterfaceInterface500, LowLatencyDestroyBuffer);
        t.GetBusMicroFrameNumber = NOT_EMULATED (IOUSBInterfaceInterface500, GetBusMicroFrameNumber);
        t.GetFrameListTime = NOT_EMULATED (IOUSBInterfaceInterface500, GetFrameListTime);
        t.GetIOUSBLibVersion = NOT_EMULATED (IOUSBInterfaceInterface500, GetIOUSBLibVersion);
        t.FindNextAssociatedDescriptor = NOT_EMULATED (IOUSBInterfaceInterface500, FindNextAssociatedDescriptor);
        t.FindNextAltInterface = NOT_EMULATED (IOUSBInterfaceInterface500, FindNextAltInterface);
        t.GetBusFrameNumberWithTime = NOT_EMULATED (IOUSBInterfaceInterface500, GetBusFrameNumberWithTime);
        t.GetPipePropertiesV2 = NOT_EMULATED (IOUSBInterfaceInterface500, GetPipePropertiesV2);
        return t;
    }();
    checkTable (table);
    return table;
}

// IUnknown's own identifier, which every plug-in answers.
CFUUIDRef unknownInterfaceID()
{
    return CFUUIDGetConstantUUIDWithBytes (kCFAllocatorDefault, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
}

// Through any of the object's tables: the plug-in's own table for IUnknown
// and the plug-in identifier, the device or interface table for the
// version-500 identifier of the object's kind; a reference more for the
// caller. Any other identifier (an older interface version, too) is refused.
HRESULT queryInterface (void* self, REFIID iid, LPVOID* result)
{
    // Every handle starts alike, whichever table it carries.
    ComObject& object = comObject<IOCFPlugInInterface> (self);
    *result = nullptr;
    // What the caller gets is the address of a handle inside the object, so a different identifier
    // gives a different pointer with the same object behind it.
    if (sameUuid (iid, unknownInterfaceID()) || sameUuid (iid, kIOCFPlugInInterfaceID))
        *result = &object.plugIn;
    else if (object.isDevice() && sameUuid (iid, kIOUSBDeviceInterfaceID500))
        *result = &object.device;
    else if (! object.isDevice() && sameUuid (iid, kIOUSBInterfaceInterfaceID500))
        *result = &object.interface;
    if (*result == nullptr)
        return E_NOINTERFACE;
    // Each successful query needs its own Release, through whichever of the object's tables.
    addRef (object);
    return S_OK;
}

//==============================================================================
// Plugging.

// The one configuration (value 1, bus powered, 100 mA) with every interface
// in order, alternate setting 0, and their endpoints: pipe n is endpoint n
// in its direction, 512-byte packets.
std::vector<uint8_t> configurationDescriptorOf (const State& state)
{
    constexpr uint8_t interfaceDescriptor = 4, endpointDescriptor = 5;
    // Bytes 2 and 3, the total length, are filled in at the end. After them come the number of
    // interfaces, the configuration's value 1, no name, the attributes, and the current in units
    // of 2 mA: 50 for 100 mA.
    std::vector<uint8_t> bytes = { 9, kUSBConfDesc, 0, 0, (uint8_t) state.interfaces.size(), 1, 0, 0x80, 50 };
    for (size_t i = 0; i < state.interfaces.size(); ++i)
    {
        const InterfaceShape& shape = state.interfaces[i];
        // The number after the type is the interface's position in the list, the same one
        // Service::interfaceIndex uses, followed by alternate setting 0 and the count of
        // endpoints.
        bytes.insert (bytes.end(), { 9, interfaceDescriptor, (uint8_t) i, 0, (uint8_t) shape.pipes.size(),
                                     shape.interfaceClass, shape.interfaceSubClass, shape.interfaceProtocol,
                                     stringIndexIfPresent (state, (uint8_t) (FirstInterfaceString + i)) });
        for (size_t p = 0; p < shape.pipes.size(); ++p)
        {
            const PipeShape& pipe = shape.pipes[p];
            // Bit 7 marks the direction to the host. The first pipe, if IN, gets 0x81; the second,
            // if OUT, 0x02.
            const auto address = (uint8_t) ((pipe.direction == kUSBIn ? 0x80 : 0x00) | (p + 1));
            // 0x00, 0x02 is 512 with the low byte first, the same packet size pipeProperties
            // reports; the last byte is the interval.
            bytes.insert (bytes.end(), { 7, endpointDescriptor, address, pipe.transferType, 0x00, 0x02, 0 });
        }
    }
    // The total covers all descriptors, low byte first. One interface with two pipes makes 9 + 9 +
    // 2 * 7 = 32, so 32 and 0.
    bytes[2] = (uint8_t) bytes.size();
    bytes[3] = (uint8_t) (bytes.size() >> 8);
    return bytes;
}

std::unique_ptr<State> makeState (std::shared_ptr<DeviceModel> model, const DeviceOptions& options)
{
    // The steps below depend on each other: the interfaces need the model's identity, the strings
    // need the interfaces, and the configuration descriptor needs both.
    auto state = std::make_unique<State> (std::move (model));
    state->options = options;

    const UsbIdentity& usb = state->identity();
    InterfaceShape rpc { usb.interfaceClass, usb.interfaceSubClass, usb.interfaceProtocol, usb.interfaceName, {} };
    // The second endpoint is the OUT pipe and all others are IN: three endpoints give pipe 1 IN,
    // pipe 2 OUT and pipe 3 IN.
    for (unsigned e = 0; e < usb.endpointCount; ++e)
        rpc.pipes.push_back ({ (uint8_t) (e == 1 ? kUSBOut : kUSBIn), kUSBBulk });

    state->interfaces = options.interfacesBefore;
    // Last, as rpcIndex expects. Adding anything behind it would make that the interface the model
    // answers on.
    state->interfaces.push_back (rpc);
    // Sized only now that the list is complete, with one entry for each interface.
    state->open.assign (state->interfaces.size(), false);

    // The positions are the string indexes, so they have to agree with ManufacturerString,
    // ProductString and SerialString. Position 0 stays empty because string 0 is the language
    // list.
    state->strings = { "", usb.manufacturer, usb.product, usb.serial };
    // Appended in interface order, so that FirstInterfaceString plus an interface's index finds
    // its name. An empty name still takes its place, or the later ones would shift.
    for (const auto& shape : state->interfaces)
        state->strings.push_back (shape.name);

    state->configurationDescriptor = configurationDescriptorOf (*state);
    // Byte 5 is the value configurationDescriptorOf gave the configuration. With
    // startsUnconfigured it is 0, and no interface is found until SetConfiguration.
    state->configuration = options.startsUnconfigured ? 0 : state->configurationDescriptor[5];
    return state;
}

} // namespace

//==============================================================================
namespace Bus
{

std::shared_ptr<PluggedDevice> plug (std::shared_ptr<DeviceModel> model, const DeviceOptions& options)
{
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    // A copy, because the caller's options are const and the location may have to be filled in.
    auto placed = options;
    // Only a location of 0 is replaced; one given by the caller is used as it is, without a check
    // against the other devices.
    if (placed.locationID == 0)
    {
        // Root ports 1 to 15, then the ports of a hub on each in turn.
        const uint32_t n = r.devicesPlugged;
        // The first device (n = 0) gets 0x14100000 and the fifteenth 0x14f00000. The sixteenth (n
        // = 15) sits behind the hub on port 1 at 0x14110000, and n = 30 moves on to the next hub
        // at 0x14210000.
        placed.locationID = n < 15 ? 0x14000000u | ((n + 1) << 20)
                                   : 0x14000000u | (((n - 15) / 15 % 15 + 1) << 20) | (((n - 15) % 15 + 1) << 16);
    }
    // Counts devices with a location of their own too, and unplugAll does not reset it, so a
    // device plugged later does not simply take over the location of the first.
    ++r.devicesPlugged;
    auto device = std::make_shared<PluggedDevice> (makeState (std::move (model), placed));
    r.devices.push_back (device);
    return device;
}

std::shared_ptr<PluggedDevice> plug (const DeviceDescription& description, const DeviceOptions& options)
{
    return plug (std::make_shared<DeviceModel> (description), options);
}

std::vector<std::shared_ptr<PluggedDevice>> pluggedDevices()
{
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    std::vector<std::shared_ptr<PluggedDevice>> plugged;
    // isPlugged takes the device's lock while the registry's is held, the order used throughout.
    // Devices unplugged one by one stay in the list and are passed over here.
    for (const auto& device : r.devices)
        if (device->isPlugged())
            plugged.push_back (device);
    return plugged;
}

void unplugAll()
{
    std::vector<std::shared_ptr<PluggedDevice>> devices;
    {
        auto& r = registry();
        const std::lock_guard<std::mutex> lock (r.mutex);
        // The list is emptied under the registry's lock, but the devices are unplugged after it is
        // let go, so searches do not wait for each device's lock. The local list keeps them alive
        // until then.
        devices.swap (r.devices);
        r.available = true;
    }
    for (const auto& device : devices)
        device->unplug();
}

void setRegistryAvailable (bool available)
{
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    r.available = available;
}

size_t liveObjects()
{
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    // Counts what callers hold and still have to give back: handles, plug-ins, dictionaries and
    // event sources. Plugged devices are not part of it.
    const size_t registryObjects = r.objects.size() + r.comObjects.size() + r.dictionaries.size();
    // Taken second, while the registry's lock is still held, so that the sum describes one moment.
    const std::lock_guard<std::mutex> sourceLock (runLoops().mutex);
    return registryObjects + runLoops().sources.size();
}

} // namespace Bus

} // namespace emu::mac

//==============================================================================
// The platform's C interface.

using namespace emu::mac;

namespace
{

// The class a matching dictionary asks for.
struct MatchingDictionary
{
    std::string className;
};

// The class of a service and the classes it derives from, as the USB stack
// of current macOS has them, and the older class name it carries as its
// IOClassNameOverride property.
struct ServiceClass
{
    std::vector<std::string> lineage;
    std::string nameOverride;
};

const ServiceClass& classOf (const Service& service)
{
    // From the class itself up to the root. The order does not affect the result, as conformsTo
    // accepts a match anywhere in it.
    static const ServiceClass deviceClass { { "IOUSBHostDevice", "IOService", "IORegistryEntry", "OSObject" },
                                            "IOUSBDevice" };
    static const ServiceClass interfaceClass { { "IOUSBHostInterface", "IOService", "IORegistryEntry", "OSObject" },
                                               "IOUSBInterface" };
    return service.interfaceIndex < 0 ? deviceClass : interfaceClass;
}

// The class or one it derives from; failing that, the override.
bool conformsTo (const Service& service, const std::string& className)
{
    const ServiceClass& serviceClass = classOf (service);
    // A device conforms to "IOUSBHostDevice" and "IOService" through this list, and to
    // "IOUSBDevice" through the override below. "IOUSBHostInterface" matches neither.
    for (const auto& name : serviceClass.lineage)
        if (name == className)
            return true;
    return serviceClass.nameOverride == className;
}

// The registry answers a call on IO_OBJECT_NULL with a failure (IOIteratorNext
// with 0); here it is the caller's fault, so that a caller that did not look
// at what a search gave is caught.
void refuseNullObject (io_object_t object, const char* call)
{
    if (object == IO_OBJECT_NULL)
    {
        std::fprintf (stderr, "emulated IOKit: %s on IO_OBJECT_NULL\n", call);
        std::abort();
    }
}

} // namespace

CFUUIDRef CFUUIDGetConstantUUIDWithBytes (CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                          UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                          UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                          UInt8 byte15)
{
    static std::mutex mutex;
    // Kept for the life of the process. Equal bytes always give the same address, so constants can
    // be asked for again and again and never need releasing.
    static std::map<std::array<UInt8, 16>, std::unique_ptr<CFUUIDBytes>> constants;
    const std::array<UInt8, 16> key = { byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                                        byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15 };
    const std::lock_guard<std::mutex> lock (mutex);
    // Inserts an empty entry for new bytes, which the next step fills; for known ones it returns
    // the UUID made before.
    auto& constant = constants[key];
    if (constant == nullptr)
    {
        constant = std::make_unique<CFUUIDBytes>();
        std::memcpy (constant.get(), key.data(), key.size());
    }
    return reinterpret_cast<CFUUIDRef> (constant.get());
}

CFUUIDBytes CFUUIDGetUUIDBytes (CFUUIDRef uuid)
{
    // A CFUUIDRef here points straight at the sixteen bytes CFUUIDGetConstantUUIDWithBytes stored,
    // so only references from there may be passed.
    return *reinterpret_cast<const CFUUIDBytes*> (uuid);
}

CFMutableDictionaryRef IOServiceMatching (const char* name)
{
    if (name == nullptr)
        return nullptr;
    // The dictionary goes to the caller, and IOServiceGetMatchingServices takes it back and
    // deletes it.
    auto* dictionary = new MatchingDictionary { name };
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    r.dictionaries.insert (dictionary);
    return reinterpret_cast<CFMutableDictionaryRef> (dictionary);
}

kern_return_t IOServiceGetMatchingServices (mach_port_t, CFDictionaryRef matching, io_iterator_t* existing)
{
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    auto* dictionary = reinterpret_cast<MatchingDictionary*> (const_cast<__CFDictionary*> (matching));
    // Found by address before it is read. Taking it out at the same time means that using a
    // dictionary for a second search stops the process.
    if (r.dictionaries.erase (dictionary) == 0)
        misuse ("IOServiceGetMatchingServices with a dictionary that is not live");
    // The search consumes the dictionary whatever its outcome, so the name is copied and the
    // dictionary deleted before the first return.
    const std::string className = dictionary->className;
    delete dictionary;

    *existing = IO_OBJECT_NULL;
    if (! r.available)
        return kIOReturnNoResources;

    RegistryObject iterator { RegistryObject::IteratorObject, {}, {} };
    // Only devices are looked at, never their interfaces, so a search for an interface class finds
    // nothing here; interfaces are reached through createInterfaceIterator. The result is a
    // snapshot that a later plug does not extend.
    for (const auto& device : r.devices)
        if (device->isPlugged() && conformsTo ({ device, -1 }, className))
            iterator.items.push_back ({ device, -1 });
    // Nothing found: success, and no iterator.
    if (! iterator.items.empty())
        *existing = addObject (std::move (iterator));
    return kIOReturnSuccess;
}

io_object_t IOIteratorNext (io_iterator_t iterator)
{
    refuseNullObject (iterator, "IOIteratorNext");
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    auto found = r.objects.find (iterator);
    if (found == r.objects.end() || found->second.kind != RegistryObject::IteratorObject)
        misuse ("IOIteratorNext on something that is not a live iterator");
    auto& entry = found->second;
    // At the end the iterator stays where it is, so further calls keep returning 0; the caller
    // still has to release it.
    if (entry.position >= entry.items.size())
        return 0;
    // Copied out of the iterator, so the new handle outlives it. A device unplugged since the
    // search is still returned, and the failure shows when a plug-in is asked for.
    const Service service = entry.items[entry.position++];
    return addObject ({ RegistryObject::ServiceObject, service, {} });
}

kern_return_t IOObjectRelease (io_object_t object)
{
    refuseNullObject (object, "IOObjectRelease");
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    // Takes iterators and services alike. Handles are not counted: one release ends one, and a
    // second release of the same handle stops the process.
    if (r.objects.erase (object) == 0)
        misuse ("IOObjectRelease of an object that is not live");
    return KERN_SUCCESS;
}

boolean_t IOObjectConformsTo (io_object_t object, const io_name_t className)
{
    refuseNullObject (object, "IOObjectConformsTo");
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    auto found = r.objects.find (object);
    if (found == r.objects.end())
        misuse ("IOObjectConformsTo on an object that is not live");
    // An iterator is a valid argument but conforms to no class, so the answer for it is false.
    return found->second.kind == RegistryObject::ServiceObject && conformsTo (found->second.service, className);
}

kern_return_t IOCreatePlugInInterfaceForService (io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                 IOCFPlugInInterface*** theInterface, SInt32* theScore)
{
    *theInterface = nullptr;
    *theScore = 0;
    Service target;
    {
        auto& r = registry();
        const std::lock_guard<std::mutex> lock (r.mutex);
        auto found = r.objects.find (service);
        if (found == r.objects.end() || found->second.kind != RegistryObject::ServiceObject)
            misuse ("IOCreatePlugInInterfaceForService on something that is not a live service");
        // The service is copied, so the rest runs without the registry's lock, and the plug-in no
        // longer depends on the handle, which the caller may release at once.
        target = found->second.service;
    }

    const bool isDevice = target.interfaceIndex < 0;
    const CFUUIDBytes wanted = CFUUIDGetUUIDBytes (pluginType);
    // The plug-in type has to fit the kind of service: the device type on an interface, or the
    // other way round, is refused before the device is looked at.
    if (! sameUuid (CFUUIDGetUUIDBytes (interfaceType), kIOCFPlugInInterfaceID)
        || ! sameUuid (wanted, isDevice ? kIOUSBDeviceUserClientTypeID : kIOUSBInterfaceUserClientTypeID))
        return kIOReturnUnsupported;

    auto& state = target.device->getState();
    std::vector<uint8_t> configuration;
    {
        const std::lock_guard<std::mutex> lock (state.mutex);
        if (! state.listed())
            return kIOReturnNoDevice;
        // The option withholds plug-ins from the device service only; interface services still get
        // theirs.
        if (isDevice && state.options.noUserClient)
            return kIOReturnUnsupported;
        // A copy for the object itself, so that the pointer GetConfigurationDescriptorPtr returns
        // depends on nothing but the object's own life.
        if (isDevice)
            configuration = state.configurationDescriptor;
    }

    ComObject* plugIn = newComObject (target);
    // Set after the object is registered, which is in order because no caller has its address yet.
    plugIn->configurationDescriptor = std::move (configuration);
    *theInterface = &plugIn->plugIn.table;
    *theScore = 1;
    return kIOReturnSuccess;
}

// As the system does it: through the plug-in's own table, so that Stop closes
// what was opened through the object before the reference goes.
kern_return_t IODestroyPlugInInterface (IOCFPlugInInterface** interface)
{
    // The result is that of Stop, so an open device that was unplugged gives kIOReturnNoDevice. If
    // references from QueryInterface remain, the object lives on, but closed.
    const IOReturn stopped = (*interface)->Stop (interface);
    (*interface)->Release (interface);
    return stopped;
}

CFStringRef __CFStringMakeConstantString (const char* text)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<std::string>> constants;
    const std::lock_guard<std::mutex> lock (mutex);
    // One entry per text, kept for the life of the process. EventSource::isAddedTo needs equal
    // texts to have equal addresses, so a run loop mode written in two places is one mode.
    auto& constant = constants[text];
    if (constant == nullptr)
        constant = std::make_unique<std::string> (text);
    return reinterpret_cast<CFStringRef> (constant.get());
}

void CFRelease (CFTypeRef object)
{
    auto& loops = runLoops();
    // Outlives the block below, so the completions are ended after the lock is let go. endTransfer
    // may end up with the last reference to a device, whose destructor joins a worker that could
    // be waiting in post for this very lock.
    std::deque<Completion> dropped;
    {
        const std::lock_guard<std::mutex> lock (loops.mutex);
        auto* source = static_cast<EventSource*> (const_cast<void*> (object));
        // Event sources are the only objects this accepts; anything else, a constant string too,
        // counts as not live.
        if (loops.sources.count (source) == 0)
            misuse ("CFRelease of an object that is not live");
        if (--source->references != 0)
            return;
        loops.sources.erase (source);
        // Completions not delivered by now never reach their callbacks; they are only taken off
        // the transfers under way.
        dropped.swap (source->ready);
        delete source;
    }
    for (const auto& completion : dropped)
        endTransfer (completion);
}

//==============================================================================
// Run loops: one per thread, which only the thread itself runs.

CFRunLoopRef CFRunLoopGetCurrent (void)
{
    // Never read or written: what counts is its address, which differs between threads that live
    // at the same time and stays the same within one.
    thread_local char loop = 0;
    return reinterpret_cast<CFRunLoopRef> (&loop);
}

namespace
{

EventSource& liveSource (CFRunLoopSourceRef source)
{
    auto* found = reinterpret_cast<EventSource*> (source);
    // Called with the run loops' lock held, and the result is good only while that lock is.
    if (runLoops().sources.count (found) == 0)
        misuse ("a run loop source that is not live");
    return *found;
}

} // namespace

void CFRunLoopAddSource (CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    auto& loops = runLoops();
    {
        const std::lock_guard<std::mutex> lock (loops.mutex);
        EventSource& added = liveSource (source);
        if (! added.isAddedTo (loop, mode))
            added.addedTo.emplace_back (loop, mode);
    }
    // A loop already running in this mode has to look again, because the source may have
    // completions waiting from before it was added.
    loops.changed.notify_all();
}

void CFRunLoopRemoveSource (CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode)
{
    const std::lock_guard<std::mutex> lock (runLoops().mutex);
    auto& addedTo = liveSource (source).addedTo;
    // Removing a source that was not added changes nothing. Completions waiting in it stay and are
    // delivered if it is added again.
    addedTo.erase (std::remove (addedTo.begin(), addedTo.end(), std::make_pair (loop, mode)), addedTo.end());
}

CFRunLoopRunResult CFRunLoopRunInMode (CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    const CFRunLoopRef loop = CFRunLoopGetCurrent();
    // The limit is worked out once, so wake-ups do not extend the run. Clamping turns negative
    // times into 0 and keeps very large ones, often used for "forever", from overflowing the
    // clock's integer type.
    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                              std::chrono::duration<double> (std::clamp (seconds, 0.0, 1.0e6)));
    auto& loops = runLoops();
    std::unique_lock<std::mutex> lock (loops.mutex);
    for (;;)
    {
        // Worked out again in every round, since callbacks and other threads may add, remove or
        // release sources while the lock is free.
        bool anySource = false;
        EventSource* firing = nullptr;
        for (auto* source : loops.sources)
            if (source->isAddedTo (loop, mode))
            {
                anySource = true;
                if (! source->ready.empty())
                {
                    firing = source;
                    // One source at a time; others with completions get their turn in a later
                    // round, or in the next call if this one returns after handling a source.
                    break;
                }
            }
        // Nothing could ever wake the loop in this mode, so it returns at once without waiting for
        // the deadline.
        if (! anySource)
            return kCFRunLoopRunFinished;

        if (firing != nullptr)
        {
            std::deque<Completion> ready;
            // All waiting completions are taken in one step. The callbacks then work from the
            // local list, so one of them may release the source without harm to the rest.
            ready.swap (firing->ready);
            // Callbacks run without the lock, because they may submit transfers, release sources
            // or run the loop again, all of which take it.
            lock.unlock();
            for (const auto& completion : ready)
            {
                // Before the callback, so that one that submits the next transfer does not find
                // the finished one still counted as under way.
                endTransfer (completion);
                completion.callback (completion.refcon, completion.result,
                                     reinterpret_cast<void*> (static_cast<uintptr_t> (completion.bytes)));
            }
            // Returns after the whole batch, not after its first completion.
            if (returnAfterSourceHandled)
                return kCFRunLoopRunHandledSource;
            lock.lock();
            continue;
        }

        // The deadline is tested only when nothing is ready. With 0 seconds this gives one look at
        // the sources, delivers what is there and then times out.
        if (loops.changed.wait_until (lock, deadline) == std::cv_status::timeout)
            return kCFRunLoopRunTimedOut;
    }
}

//==============================================================================
// The clock: 3 ticks per 125 ns, so that ticks are not nanoseconds.

kern_return_t mach_timebase_info (mach_timebase_info_t info)
{
    // Nanoseconds are ticks * 125 / 3, so 24 ticks are 1000 ns. A caller that skips the conversion
    // gets visibly wrong times.
    info->numer = 125;
    info->denom = 3;
    return KERN_SUCCESS;
}

unsigned long long mach_absolute_time (void)
{
    // The steady clock never runs backwards, so neither do the ticks; it is also the clock
    // CFRunLoopRunInMode measures its deadline with.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto nanoseconds = (uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (now).count();
    // Dividing first makes the count move in steps of 3: 1000 ns give 1000 / 125 * 3 = 24 ticks,
    // and 1100 ns give 24 as well.
    return nanoseconds / 125 * 3;
}
