"""velkin: recorded HTTP traffic into API test material."""
