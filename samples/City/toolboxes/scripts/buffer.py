"""Buffers the roads of the sample (a stand-in tool script)."""

DISTANCE_METRES = 25
