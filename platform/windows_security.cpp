// windows_security.cpp - who may change a folder, judged from its security descriptor alone: owner, allow entries, integrity label.
//
// The rule is an allow-list, judged without asking any account database (no
// domain round trips): a folder is private when its owner administers the
// machine or is the user, and every allow entry that grants a right to
// change it names the user, an account that administers the machine anyway,
// OWNER RIGHTS (the owner has passed), or a principal that holds the same
// rights on the user's own profile folder: that one controls the user's
// files already (an organisation's help-desk or backup group). Broad groups
// never pass that way, whatever the profile grants them.
#include <windows.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "platform/windows_hooks.h"

namespace {

// Rights over a folder that let their holder swap or plant what lies below it.
constexpr ACCESS_MASK kChangesWhatItHolds = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE;
// And over the target itself: adding files and folders to it.
constexpr ACCESS_MASK kAddsToIt = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

ACCESS_MASK specificRights(ACCESS_MASK mask) {
    GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&mask, &files);
    return mask;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != 0; }

// TrustedInstaller (S-1-5-80-956008885-...), which owns the system's own folders.
bool isTrustedInstaller(PSID sid) {
    static BYTE installer[SECURITY_MAX_SID_SIZE];
    static bool made;
    if (!made) {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID sidMade = nullptr;
        if (!AllocateAndInitializeSid(&nt, 6, 80, 956008885, 3418522649u, 1831038044, 1849952999,
                                      2746679636u, 0, 0, &sidMade)) {
            return false;
        }
        CopySid(sizeof installer, installer, sidMade);
        FreeSid(sidMade);
        made = true;
    }
    return EqualSid(sid, installer) != 0;
}

// The user, and the accounts that administer the machine anyway.
bool isAdministering(PSID sid, PSID user) {
    return (user != nullptr && EqualSid(sid, user)) || isWellKnown(sid, WinLocalSystemSid) ||
           isWellKnown(sid, WinBuiltinAdministratorsSid) || isTrustedInstaller(sid);
}

// Groups that stand for many or anyone: never trusted for what a profile
// folder happens to grant them.
bool isBroad(PSID sid) {
    static const WELL_KNOWN_SID_TYPE broad[] = {
        WinWorldSid,           WinLocalSid,         WinCreatorOwnerSid,         WinDialupSid,
        WinNetworkSid,         WinBatchSid,         WinInteractiveSid,          WinServiceSid,
        WinAnonymousSid,       WinAuthenticatedUserSid, WinTerminalServerSid,   WinRemoteLogonIdSid,
        WinLocalServiceSid,    WinNetworkServiceSid, WinBuiltinUsersSid,        WinBuiltinGuestsSid,
        WinBuiltinPowerUsersSid, WinRestrictedCodeSid, WinThisOrganizationSid,  WinOtherOrganizationSid,
    };
    for (WELL_KNOWN_SID_TYPE type : broad) {
        if (isWellKnown(sid, type)) return true;
    }
    // ALL APPLICATION PACKAGES and its kin (S-1-15-2-…), the console logon
    // group (S-1-2-1) and every service SID (S-1-5-80-…), by their authority.
    PSID_IDENTIFIER_AUTHORITY authority = GetSidIdentifierAuthority(sid);
    UCHAR count = *GetSidSubAuthorityCount(sid);
    if (authority->Value[5] == 15 || authority->Value[5] == 2) return true;
    return authority->Value[5] == 5 && count >= 1 && *GetSidSubAuthority(sid, 0) == SECURITY_SERVICE_ID_BASE_RID;
}

bool isAllowEntry(const ACE_HEADER* header) {
    return header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
           header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
           header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
}

// The SID of an allow entry of any of the four kinds, or null for any other
// entry (a denial only takes away) or one whose SID does not fit it.
PSID allowedSid(ACE_HEADER* header, ACCESS_MASK* mask) {
    BYTE* sidStart = nullptr;
    switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            ACCESS_ALLOWED_ACE* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
            *mask = ace->Mask;
            sidStart = reinterpret_cast<BYTE*>(&ace->SidStart);
            break;
        }
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
            ACCESS_ALLOWED_OBJECT_ACE* ace = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(header);
            *mask = ace->Mask;
            // The two GUIDs are there only when their flags say so.
            sidStart = reinterpret_cast<BYTE*>(&ace->ObjectType);
            if ((ace->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) sidStart += sizeof(GUID);
            if ((ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) sidStart += sizeof(GUID);
            break;
        }
        default: return nullptr;
    }
    BYTE* end = reinterpret_cast<BYTE*>(header) + header->AceSize;
    if (sidStart + 8 > end) return nullptr;
    PSID sid = reinterpret_cast<PSID>(sidStart);
    if (!IsValidSid(sid) || sidStart + GetLengthSid(sid) > end) return nullptr;
    return sid;
}

// What the allow entries of security grant sid on the folder itself.
ACCESS_MASK rightsGranted(PSECURITY_DESCRIPTOR security, PSID sid) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (security == nullptr || !GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted) || !present ||
        dacl == nullptr) {
        return 0;
    }
    ACCESS_MASK granted = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return 0;
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        ACCESS_MASK mask = 0;
        PSID entrySid = allowedSid(header, &mask);
        if (entrySid != nullptr && EqualSid(entrySid, sid)) granted |= specificRights(mask);
    }
    return granted;
}

void describeSid(const wchar_t* what, PSID sid, wchar_t* found, size_t capacity) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) text = nullptr;
    swprintf(found, capacity, what, text != nullptr ? text : L"an unreadable SID");
    if (text != nullptr) LocalFree(text);
}

// A mandatory label below Medium (Low, Untrusted): processes of any sandbox may write there.
bool hasLowLabel(PSECURITY_DESCRIPTOR security) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    if (!GetSecurityDescriptorSacl(security, &present, &sacl, &defaulted) || !present || sacl == nullptr) {
        return false;
    }
    for (DWORD i = 0; i < sacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(sacl, i, reinterpret_cast<void**>(&header))) return true;
        if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        PSID label = reinterpret_cast<PSID>(&reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(header)->SidStart);
        UCHAR count = *GetSidSubAuthorityCount(label);
        if (count == 0 || *GetSidSubAuthority(label, count - 1) < SECURITY_MANDATORY_MEDIUM_RID) return true;
    }
    return false;
}

}  // namespace

bool windowsOwnerIsTrusted(PSECURITY_DESCRIPTOR security, PSID user, wchar_t* found, size_t capacity) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(security, &owner, &defaulted) || owner == nullptr) {
        swprintf(found, capacity, L"owned by no one");
        return false;
    }
    if (isAdministering(owner, user)) return true;
    describeSid(L"owned by %ls", owner, found, capacity);
    return false;
}

bool windowsJudgeSecurity(PSECURITY_DESCRIPTOR security, PSID user, PSECURITY_DESCRIPTOR profile, bool isTarget,
                          wchar_t* found, size_t capacity) {
    wchar_t owner[200];
    if (!windowsOwnerIsTrusted(security, user, owner, sizeof owner / sizeof owner[0])) {
        swprintf(found, capacity, L"it is %ls", owner);
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted)) return false;
    // No DACL at all lets everyone do everything.
    if (!present || dacl == nullptr) {
        swprintf(found, capacity, L"it has no DACL: everyone may change it");
        return false;
    }
    if (hasLowLabel(security)) {
        swprintf(found, capacity, L"it has a low integrity label: sandboxed programs may write there");
        return false;
    }
    ACCESS_MASK refused = kChangesWhatItHolds | (isTarget ? kAddsToIt : 0);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return false;
        // An entry for what lies below only is not the folder's.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        ACCESS_MASK mask = 0;
        PSID sid = allowedSid(header, &mask);
        if (sid == nullptr) {
            if (!isAllowEntry(header)) continue;
            swprintf(found, capacity, L"an allow entry of it cannot be read");
            return false;
        }
        ACCESS_MASK counted = specificRights(mask) & refused;
        if (counted == 0 || isAdministering(sid, user) || isWellKnown(sid, WinCreatorOwnerRightsSid)) continue;
        if (!isBroad(sid) && (counted & ~rightsGranted(profile, sid)) == 0) continue;
        describeSid(L"%ls may change it", sid, found, capacity);
        return false;
    }
    return true;
}

bool windowsSecurityIsPrivate(PSECURITY_DESCRIPTOR security, PSID user, bool isTarget) {
    wchar_t found[256];
    return windowsJudgeSecurity(security, user, nullptr, isTarget, found, sizeof found / sizeof found[0]);
}
