/* A client of the installed libraries: versions and one call of each. */
#include <stdio.h>
#include <string.h>

#include <kdmdbi.h>
#include <kdmdci.h>

int main(void) {
    /* Room for the 32 hex digits of an MD5 digest and the terminating NUL. */
    char digest[33];
    /* The DBI library is checked against its header's constant, the DCI library against a fixed
       value. */
    if (DBI_InterfaceVersion() != KDMDBI_INTERFACE_VERSION || DCI_InterfaceVersion() != 0x10005) {
        fprintf(stderr, "unexpected interface versions\n");
        return 1;
    }
    /* Compared with the known MD5 digest of abc. */
    if (!DBI_EncodeString(digest, "abc", sizeof digest) ||
        strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") != 0) {
        fprintf(stderr, "MD5 of abc: %s\n", digest);
        return 1;
    }
    char mode[64];
    DCI_GetCompressionModeText(DCI_MAKE_ALG(2, 5, 256), mode, sizeof mode);
    printf("client ok: %s\n", mode);
    return 0;
}
