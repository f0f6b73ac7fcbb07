#pragma once
#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

// Declares the bundle's one effect, a software instrument with one native
// algorithm component, to the host's collection, and always sets the package
// data (manufacturer, package name, version). Reads "log.conf" first.
AAX_Result GetEffectDescriptions(AAX_ICollection* collection);

// Effect name, category and the algorithm component of the effect.
AAX_Result AAXWrapper_GetPlugInDescription(AAX_IEffectDescriptor& descriptor);
// The eleven context fields of the algorithm component.
void AAXWrapper_DescribeAlgorithmComponent(AAX_IComponentDescriptor& component);
