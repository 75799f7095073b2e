"""A PyKCS11 client on the crypto token's slot: a session data object is
created, found, read with CK_ULONG attributes and destroyed."""
import sys

import PyKCS11
from PyKCS11.LowLevel import CKA_APPLICATION, CKA_CLASS, CKA_LABEL, CKA_TOKEN, CKA_VALUE, CKO_DATA


def main(library):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(library)
    info = lib.getInfo()
    assert info.manufacturerID.strip() == "Velquist", info.manufacturerID
    assert 1000 in lib.getSlotList(), lib.getSlotList()
    session = lib.openSession(1000)
    template = [
        (CKA_CLASS, CKO_DATA),
        (CKA_TOKEN, PyKCS11.CK_FALSE),
        (CKA_LABEL, "interop object"),
        (CKA_APPLICATION, "harnic tests"),
        (CKA_VALUE, bytes([1, 2, 3, 4, 5])),
    ]
    handle = session.createObject(template)
    found = session.findObjects([(CKA_CLASS, CKO_DATA), (CKA_LABEL, "interop object")])
    assert len(found) == 1, found
    values = session.getAttributeValue(found[0], [CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_TOKEN])
    assert values[0] == CKO_DATA, values
    assert values[1] == "interop object", values
    assert bytes(values[2]) == bytes([1, 2, 3, 4, 5]), values
    assert values[3] is False or values[3] == 0, values
    session.destroyObject(handle)
    assert session.findObjects([(CKA_LABEL, "interop object")]) == []
    session.closeSession()
    print("PyKCS11 session objects OK")


if __name__ == "__main__":
    main(sys.argv[1])
