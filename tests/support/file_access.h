// Root reads a file whatever its mode says. A test that needs a file the
// process cannot read (mode 000) takes from the calling thread, for as long
// as the object lives, the two capabilities that let it read anyway; other
// threads keep theirs. Without them (an ordinary user) nothing changes.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride() {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capget, &header, mSaved.data());
        Capabilities dropped = mSaved;
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            dropped[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        Set(dropped);
    }
    ~WithoutFileAccessOverride() { Set(mSaved); }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

private:
    using Capabilities = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;
    static void Set(Capabilities& c) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &header, c.data());
    }
    Capabilities mSaved{};
};
