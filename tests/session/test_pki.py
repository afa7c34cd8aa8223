"""The gateway's certificate files from the test PKI, for the loopback end-to-end scripts."""
import os


def write_chain(pki, directory):
    """Writes the leaf and intermediate certificates as one chain file; returns its path."""
    chain = os.path.join(directory, "chain.pem")
    with open(chain, "w") as out:
        for name in ("leaf_ec.pem", "int.pem"):
            with open(os.path.join(pki, name)) as f:
                out.write(f.read())
    return chain
