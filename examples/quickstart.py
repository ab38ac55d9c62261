"""Smallest end-to-end use of korvalis."""
import korvalis

print("korvalis", korvalis.__version__)
